#pragma once
// Readiness for a service manager. The process is ready once every
// forwarder has either started or failed, each with its line written, and
// the signal wait is in place, so that a stop sent the moment the manager
// calls the service started gets the orderly shutdown. Until then a script
// that waits for the start (systemctl start) cannot yet reach a listener.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::runtime {

// "2 个代理已启动，1 个启动失败": what the manager shows as the status.
std::string statusText(size_t started, size_t failed);

// The tally behind the notifications. Forwarders report from every event
// loop; each message is decided and sent under one lock, so READY=1 never
// follows STOPPING=1, and neither goes out twice.
class Readiness {
 public:
  using Send = std::function<void(std::string_view message)>;
  explicit Readiness(Send send) : send_(std::move(send)) {}
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Before the first forwarder starts: how many will report.
  void expectForwarders(size_t count);
  // Right after a forwarder's start line, or the line that ends its start.
  void forwarderStarted();
  void forwarderFailed();
  // Once SIGINT and SIGTERM are caught.
  void signalWaitArmed();
  // Right after the shutdown's first line. A readiness not yet reported is
  // never reported: the service went from starting to stopping.
  void shutdownBegun();

 private:
  void readyWhenComplete();

  std::mutex mutex_;
  Send send_;
  bool expecting_ = false;
  size_t expected_ = 0;
  size_t started_ = 0;
  size_t failed_ = 0;
  bool armed_ = false;
  bool ready_ = false;
  bool stopping_ = false;
};

// The process's own tally, sent to the socket NOTIFY_SOCKET names (nowhere
// without it). These are the hooks of main, the forwarders and the
// shutdown.
void expectForwarders(size_t count);
void forwarderStarted();
void forwarderFailed();
void signalWaitArmed();
void shutdownBegun();

}  // namespace vantrel::runtime
