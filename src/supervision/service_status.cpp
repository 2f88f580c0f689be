#include "supervision/service_status.h"

#include "supervision/status_thread.h"
#include "sys/inherited_sockets.h"

#include <fmt/format.h>

#include <memory>

namespace vantrel::supervision {

std::string statusText(size_t started, size_t failed) {
  if (failed == 0) return fmt::format("{} 个代理已启动", started);
  return fmt::format("{} 个代理已启动，{} 个启动失败", started, failed);
}

std::string liveStatusText(std::string_view startText, LiveCounts counts) {
  return fmt::format("{}；{} 个 TCP 连接，{} 个 UDP 客户端", startText, counts.relays,
                     counts.udpClients);
}

void ServiceStatus::expectForwarders(size_t count) {
  expected_.store(count, std::memory_order_relaxed);
  expecting_.store(true, std::memory_order_release);
}

bool ServiceStatus::allReported() const {
  if (!expecting_.load(std::memory_order_acquire)) return false;
  return started_.load(std::memory_order_acquire) + failed_.load(std::memory_order_acquire) >=
         expected_.load(std::memory_order_relaxed);
}

void ServiceStatus::report(LiveCounts counts, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (!ready_) {
    if (!armed_.load(std::memory_order_acquire) || !allReported()) return;
    ready_ = true;
    startText_ = statusText(started_.load(std::memory_order_acquire),
                            failed_.load(std::memory_order_acquire));
    // The start status shows nothing open: counts that differ go out next.
    sentCounts_ = LiveCounts{};
    sentAt_ = now;
    send_("READY=1\nSTATUS=" + startText_, Delivery::wait);
    return;
  }
  if (counts == sentCounts_ || now - sentAt_ < kStatusPeriod) return;
  if (!send_("STATUS=" + liveStatusText(startText_, counts), Delivery::dropWhenFull)) return;
  sentCounts_ = counts;
  sentAt_ = now;
}

void ServiceStatus::shutdownBegun() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  send_("STOPPING=1\nSTATUS=正在关闭代理服务器", Delivery::wait);
}

namespace {

// The socket, the tally and the thread that sends, made on the first hook,
// in main before any forwarder runs; they live until the process ends by
// _exit.
struct ProcessStatus {
  NotifySocket socket = NotifySocket::fromEnvironment();
  ServiceStatus service{[this](std::string_view message, Delivery delivery) {
    return socket.send(message, delivery);
  }};
  std::function<size_t()> udpClients;
  std::unique_ptr<StatusThread> thread;

  // Once every forwarder has taken its handed-in socket, or failed before
  // it could, the sockets left over serve no entry. Closed before READY=1.
  void afterReport() {
    if (service.allReported()) sys::closeUnclaimedInheritedSockets();
    if (thread) thread->wake();
  }

  void tick() {
    if (service.allReported()) sys::closeUnclaimedInheritedSockets();
    LiveCounts counts{openRelays().total(), udpClients ? udpClients() : 0};
    service.report(counts, ServiceStatus::Clock::now());
  }
};

ProcessStatus& processStatus() {
  static ProcessStatus status;
  return status;
}

}  // namespace

void expectForwarders(size_t count, std::function<size_t()> udpClients) {
  ProcessStatus& status = processStatus();
  status.udpClients = std::move(udpClients);
  status.service.expectForwarders(count);
  // No thread where no manager listens: nothing would be sent.
  if (status.socket.active() && !status.thread)
    status.thread =
        std::make_unique<StatusThread>([&status] { status.tick(); }, ServiceStatus::kStatusPeriod);
  status.afterReport();
}
void forwarderStarted() {
  processStatus().service.forwarderStarted();
  processStatus().afterReport();
}
void forwarderFailed() {
  processStatus().service.forwarderFailed();
  processStatus().afterReport();
}
void signalWaitArmed() {
  processStatus().service.signalWaitArmed();
  processStatus().afterReport();
}
void shutdownBegun() {
  processStatus().service.shutdownBegun();
}

}  // namespace vantrel::supervision
