// Call-stack frames for reports of abnormal ends. While a RecordThrowSites scope is open on a
// thread, a throw there records its frames; current_exception_frames() gives a catch the throw
// site's frames, or its own when the record belongs to another throw (one never recorded, or a
// later one). REQUIRES: the program is linked with -Wl,--wrap=__cxa_throw,--wrap=__cxa_end_catch
// (function_service::runtime asks for both); without them every catch gets its own frames.
// Frames carry no debug information: Path is the file of the executable or shared object,
// Label the frame's call address as an offset into that file ("0x1a2b", for addr2line), Line 0.
//
// Only the wrapped __cxa_throw still stands on the throw site, which is what a reader of the
// failure wants. The record is dropped when a catch ends with nothing in flight, so a catch site
// takes the frames before any catch of its own (a rethrow to look at the value) ends. invoke
// opens the scope around the handler call alone, so throws elsewhere pay nothing for the walk.
#pragma once

#include <typeinfo>
#include <vector>

#include "core/invocation.h"

namespace function_service {

inline constexpr int kMaxErrorFrames = 32;

// Return addresses of the calling thread's stack, innermost first, at most `max`, leaving out
// this function and the `skip` frames above it.
int capture_frames(void** out, int max, int skip);

// Frames for the exception being handled on this thread. `object` is the complete exception
// object when the caller knows it (null otherwise) and `type` its type (null when unknown).
// Called from the catch site, whose frames are the fallback, less the `skip` innermost.
std::vector<ErrorFrame> current_exception_frames(const void* object, const std::type_info* type,
                                                 int skip = 0);

// While one lives, throws on the constructing thread record their frames. Scopes nest.
class RecordThrowSites {
 public:
  RecordThrowSites();
  RecordThrowSites(const RecordThrowSites&) = delete;
  RecordThrowSites& operator=(const RecordThrowSites&) = delete;
  ~RecordThrowSites();

 private:
  bool outer_;
};

// Forgets this thread's record of the last throw.
void forget_last_throw();

// The frames for raw return addresses.
std::vector<ErrorFrame> describe_frames(void* const* ips, int count);

}  // namespace function_service
