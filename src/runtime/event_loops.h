#pragma once
// One event loop per core, each run by a thread of its own. Work that
// belongs to a loop is posted to it; its objects are touched only there.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vantrel::runtime {

class EventLoops {
 public:
  explicit EventLoops(size_t count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  size_t size() const { return loops_.size(); }
  asio::io_context& at(size_t i) { return *loops_[i]; }
  // The loops in turn, to spread connections and forwarders over the cores.
  asio::io_context& next();
  // The same, passing over the given loop while there are others: for work
  // handed out by a loop that is busy enough with the handing out.
  asio::io_context& nextBesides(const asio::execution_context& busy);

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// Which loop of EventLoops the calling thread runs, and of how many; none
// on any other thread.
struct LoopPosition {
  size_t index = 0;
  size_t count = 1;
};
std::optional<LoopPosition> currentLoopPosition();

// The cores this process may run on.
size_t usableCores();

// The process's loops, made by the first call; they run until the process ends.
EventLoops& eventLoops();

}  // namespace vantrel::runtime
