#pragma once
// ServiceStatus and status for a service manager. The process is ready once
// every forwarder has either started or failed, each with its line written,
// and the signal wait is in place, so that a stop sent the moment the
// manager calls the service started gets the orderly shutdown. Until then a
// script that waits for the start (systemctl start) cannot yet reach a
// listener. While it runs, the status says how many relays are open and how
// many UDP client sockets are held.

#include "supervision/live_counts.h"
#include "supervision/notify_socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::supervision {

// "2 个代理已启动，1 个启动失败": what the manager shows as the status.
std::string statusText(size_t started, size_t failed);
// The same followed by what is open now:
// "2 个代理已启动；3 个 TCP 连接，5 个 UDP 客户端".
std::string liveStatusText(std::string_view startText, LiveCounts counts);

// The tally behind the notifications. Forwarders report from every event
// loop, where they only count; the status thread decides and sends, and the
// main task sends STOPPING=1, each message under one lock that no loop
// takes, so READY=1 never follows STOPPING=1, and neither goes out twice.
class ServiceStatus {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the message went out.
  using Send = std::function<bool(std::string_view message, Delivery delivery)>;
  // A status with changed counts goes out at most once in this period.
  static constexpr std::chrono::seconds kStatusPeriod{1};

  explicit ServiceStatus(Send send) : send_(std::move(send)) {}
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Before the first forwarder starts: how many will report.
  void expectForwarders(size_t count);
  // Right after a forwarder's start line, or the line that ends its start.
  void forwarderStarted() { started_.fetch_add(1, std::memory_order_release); }
  void forwarderFailed() { failed_.fetch_add(1, std::memory_order_release); }
  // Once SIGINT and SIGTERM are caught.
  void signalWaitArmed() { armed_.store(true, std::memory_order_release); }
  // Every expected forwarder has reported.
  bool allReported() const;

  // On the status thread: READY=1 with the start status once the process
  // is ready; after it, the live status when the counts differ from those
  // last sent, no sooner than kStatusPeriod after the last one. A live
  // status the manager's full socket refused goes out on a later report.
  void report(LiveCounts counts, Clock::time_point now);
  // Right after the shutdown's first line. A readiness not yet reported is
  // never reported: the service went from starting to stopping.
  void shutdownBegun();

 private:
  std::atomic<bool> expecting_{false};
  std::atomic<size_t> expected_{0};
  std::atomic<size_t> started_{0};
  std::atomic<size_t> failed_{0};
  std::atomic<bool> armed_{false};

  // Guards what was sent (below): the status thread's report and the
  // shutdown's STOPPING=1 decide and send under it, so READY=1 never
  // follows STOPPING=1. Held across a send, which may wait for the
  // manager's socket; so only those two threads take it, never a loop (the
  // loops only count, in the atomics above).
  std::mutex mutex_;
  Send send_;
  bool ready_ = false;
  bool stopping_ = false;
  std::string startText_;
  LiveCounts sentCounts_;
  Clock::time_point sentAt_;
};

// The process's tally, told to the socket NOTIFY_SOCKET names (nowhere
// without it) by a status thread of its own. These are the hooks of main,
// the forwarders and the shutdown. udpClients gives the UDP client sockets
// held; it is read on the status thread.
void expectForwarders(size_t count, std::function<size_t()> udpClients);
void forwarderStarted();
void forwarderFailed();
void signalWaitArmed();
void shutdownBegun();

}  // namespace vantrel::supervision
