#pragma once

// What a handler may ask of the event loop it runs on, to time its reads.

namespace tessary::http {

/// True while a request is served on an event loop that runs on one thread of its own. There a
/// post comes back only after the loop's other ready work: the requests that woke the loop
/// together with this one are among it, before any of them is counted as being served. False on
/// any other thread, and where threads share one loop.
bool OnOwnLoop();

}  // namespace tessary::http
