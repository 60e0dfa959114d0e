#pragma once

// The coroutine type of the page components. A component is a plain function returning Task that
// writes into the page's Html writer and awaits its sub-components. The chain runs synchronously
// until the page's buffer is full; then the innermost component suspends, the engine sends the
// buffer and resumes it. Frames come from a per-thread free list, so a page allocates nothing once
// the thread has rendered one page of the same shape.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <utility>

namespace tessary::render {

namespace detail {
/// A block of at least `size` bytes from the calling thread's free list of its size class.
void* allocateFrame(std::size_t size);
/// Returns a block from allocateFrame to the calling thread's free list.
void freeFrame(void* block, std::size_t size) noexcept;
}  // namespace detail

/// A lazily started component coroutine. Awaiting it runs it to completion (with suspensions for
/// the buffer in between); destroying an unfinished Task destroys its frame and, through the
/// temporaries held in that frame, every component it was awaiting.
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::coroutine_handle<> continuation;
    std::exception_ptr failure;

    static void* operator new(std::size_t size) { return detail::allocateFrame(size); }
    static void operator delete(void* block, std::size_t size) noexcept {
      detail::freeFrame(block, size);
    }

    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        if (auto next = h.promise().continuation)
          return next;
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // Awaiting a component: run it now (symmetric transfer) and come back when it is done.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
    handle_.promise().continuation = parent;
    return handle_;
  }
  void await_resume() const {
    if (handle_.promise().failure)
      std::rethrow_exception(handle_.promise().failure);
  }

  /// For the engine, which drives the root component.
  [[nodiscard]] std::coroutine_handle<promise_type> Handle() const noexcept { return handle_; }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  void reset() noexcept {
    if (handle_)
      std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

}  // namespace tessary::render
