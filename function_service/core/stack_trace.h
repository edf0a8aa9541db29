// Call-stack frames for reports of abnormal ends.
// Programs linked with -Wl,--wrap=__cxa_throw,--wrap=__cxa_end_catch (the function_service
// library asks for both) record, per thread, the frames of the throw site and the thrown object
// on every throw made while a RecordThrowSites scope is open on that thread (invoke opens one
// around the handler call, so throws elsewhere in the process pay nothing for the walk), and
// drop the record when a catch ends with nothing in flight. A handler of the
// failure then gets the throw site's frames; when the record belongs to another throw (one the
// wrapper never saw, or a later one) it gets the frames of its own stack instead. A catch site
// takes the frames before any catch of its own (a rethrow to look at the value) ends.
// Frames carry no debug information: Path is the file of the executable or shared object,
// Label the frame's call address as an offset into that file ("0x1a2b", for addr2line), Line 0.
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
// Called from the catch site, whose frames are the fallback.
std::vector<ErrorFrame> current_exception_frames(const void* object, const std::type_info* type);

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
