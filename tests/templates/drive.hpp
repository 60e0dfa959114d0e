#pragma once

// Runs one component to completion over a buffer of a chosen size, collecting the output as the
// engine would send it, without a response or an event loop.

#include <functional>
#include <string>
#include <vector>

#include "render/html.hpp"
#include "render/task.hpp"

namespace tessary::templatetest {

struct Output {
  std::string html;
  std::vector<std::string> chunks;  // one per drained buffer
  std::optional<Error> failure;
};

/// `make` builds the component over the writer it is given.
inline Output Drive(const std::function<render::Task(render::Html&)>& make,
                    std::size_t bufferSize = 4096,
                    const http::Context* cancel = nullptr) {
  std::vector<char> buffer(bufferSize);
  render::Html w(buffer, cancel);
  Output out;
  render::Task root = make(w);
  std::coroutine_handle<> next = root.Handle();
  auto drain = [&] {
    out.chunks.emplace_back(w.Filled());
    out.html += w.Filled();
    w.Clear();
  };
  for (;;) {
    next.resume();
    if (root.Handle().done())
      break;
    do
      drain();
    while (!w.ContinuePending());
    next = w.TakeSuspended();
  }
  if (root.Handle().promise().failure)
    std::rethrow_exception(root.Handle().promise().failure);
  if (!w.Filled().empty())
    drain();
  out.failure = w.Failure();
  return out;
}

}  // namespace tessary::templatetest
