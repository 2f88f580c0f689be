#pragma once
// A unit of work that a loop completes: a wait that ended, a timer that
// fired, a function posted to the loop. Operations are intrusive, so that
// parking one on a socket or queuing one on the loop allocates nothing; the
// owner of an operation (a coroutine's frame, or the heap object that holds
// a completion handler) keeps it alive until it completes.

#include <system_error>

namespace vantrel::runtime {

class Operation {
 public:
  // Runs the operation; it may free itself. ec is empty for a readiness
  // or an expiry, operation_aborted when the wait was ended early.
  using CompleteFn = void (*)(Operation* self, std::error_code ec);
  // Frees an operation that will never run (its loop is going away).
  using DiscardFn = void (*)(Operation* self);

  Operation(CompleteFn onComplete, DiscardFn onDiscard)
      : complete_(onComplete), discard_(onDiscard) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  void complete(std::error_code ec) { complete_(this, ec); }
  void discard() {
    if (discard_ != nullptr) discard_(this);
  }
  bool linked() const { return list_ != nullptr; }

 private:
  friend class OperationList;
  CompleteFn complete_;
  DiscardFn discard_;
  Operation* prev_ = nullptr;
  Operation* next_ = nullptr;
  const void* list_ = nullptr;  // the list it is on, if any

 public:
  std::error_code result;  // what complete() is given once the loop runs it
};

// A FIFO of operations, each on at most one list at a time.
class OperationList {
 public:
  OperationList() = default;
  OperationList(const OperationList&) = delete;
  OperationList& operator=(const OperationList&) = delete;

  bool empty() const { return head_ == nullptr; }
  Operation* front() const { return head_; }

  void pushBack(Operation* op) {
    op->list_ = this;
    op->prev_ = tail_;
    op->next_ = nullptr;
    if (tail_ != nullptr)
      tail_->next_ = op;
    else
      head_ = op;
    tail_ = op;
  }

  Operation* popFront() {
    Operation* op = head_;
    if (op != nullptr) remove(op);
    return op;
  }

  bool contains(const Operation* op) const { return op->list_ == this; }

  void remove(Operation* op) {
    if (op->prev_ != nullptr)
      op->prev_->next_ = op->next_;
    else
      head_ = op->next_;
    if (op->next_ != nullptr)
      op->next_->prev_ = op->prev_;
    else
      tail_ = op->prev_;
    op->prev_ = op->next_ = nullptr;
    op->list_ = nullptr;
  }

  // Moves every operation of other to the back of this one.
  void splice(OperationList& other) {
    while (Operation* op = other.popFront()) pushBack(op);
  }

 private:
  Operation* head_ = nullptr;
  Operation* tail_ = nullptr;
};

}  // namespace vantrel::runtime
