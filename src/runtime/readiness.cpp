#include "runtime/readiness.h"

#include "runtime/notify_socket.h"

#include <fmt/format.h>

namespace vantrel::runtime {

std::string statusText(size_t started, size_t failed) {
  if (failed == 0) return fmt::format("{} 个代理已启动", started);
  return fmt::format("{} 个代理已启动，{} 个启动失败", started, failed);
}

void Readiness::expectForwarders(size_t count) {
  std::lock_guard lock(mutex_);
  expecting_ = true;
  expected_ = count;
  readyWhenComplete();
}

void Readiness::forwarderStarted() {
  std::lock_guard lock(mutex_);
  ++started_;
  readyWhenComplete();
}

void Readiness::forwarderFailed() {
  std::lock_guard lock(mutex_);
  ++failed_;
  readyWhenComplete();
}

void Readiness::signalWaitArmed() {
  std::lock_guard lock(mutex_);
  armed_ = true;
  readyWhenComplete();
}

void Readiness::shutdownBegun() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  send_("STOPPING=1\nSTATUS=正在关闭代理服务器");
}

// Sending under the lock keeps the messages in the order they were
// decided; there are two in a process's life, and the manager drains its
// socket as they come.
void Readiness::readyWhenComplete() {
  if (ready_ || stopping_ || !expecting_ || !armed_ || started_ + failed_ < expected_) return;
  ready_ = true;
  send_("READY=1\nSTATUS=" + statusText(started_, failed_));
}

namespace {

Readiness& processReadiness() {
  // Made on the first hook, in main before any forwarder runs; it lives
  // until the process ends by _exit.
  static const NotifySocket socket = NotifySocket::fromEnvironment();
  static Readiness readiness([](std::string_view message) { socket.send(message); });
  return readiness;
}

}  // namespace

void expectForwarders(size_t count) {
  processReadiness().expectForwarders(count);
}
void forwarderStarted() {
  processReadiness().forwarderStarted();
}
void forwarderFailed() {
  processReadiness().forwarderFailed();
}
void signalWaitArmed() {
  processReadiness().signalWaitArmed();
}
void shutdownBegun() {
  processReadiness().shutdownBegun();
}

}  // namespace vantrel::runtime
