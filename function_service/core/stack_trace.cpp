#include "core/stack_trace.h"

#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <exception>
#include <string>

#include "base/hex.h"

namespace function_service {
namespace {

// Trivial, so the thread-local needs no initialisation guard inside the throw path.
struct ThrowRecord {
  const void* object;
  const std::type_info* type;
  int count;
  void* ips[kMaxErrorFrames];
};
thread_local ThrowRecord t_last_throw;
thread_local bool t_record_throw_sites = false;

struct Walk {
  void** out;
  int max;
  int skip;
  int count;
};

_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  if (walk->count >= walk->max) return _URC_END_OF_STACK;
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  walk->out[walk->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

const std::string& executable_path() {
  static const std::string path = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }();
  return path;
}

struct Lookup {
  std::uintptr_t address;
  std::uintptr_t base = 0;
  const char* name = nullptr;
  bool found = false;
};

int find_module(dl_phdr_info* info, std::size_t, void* arg) {
  auto* lookup = static_cast<Lookup*>(arg);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (lookup->address >= start && lookup->address < start + ph.p_memsz) {
      lookup->base = info->dlpi_addr;
      lookup->name = info->dlpi_name;
      lookup->found = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

__attribute__((noinline)) int capture_frames(void** out, int max, int skip) {
  Walk walk{out, max, skip + 1, 0};  // +1: this function
  _Unwind_Backtrace(record_frame, &walk);
  return walk.count;
}

RecordThrowSites::RecordThrowSites() : outer_(t_record_throw_sites) {
  t_record_throw_sites = true;
}

RecordThrowSites::~RecordThrowSites() {
  t_record_throw_sites = outer_;
}

void forget_last_throw() {
  t_last_throw.count = 0;
}

std::vector<ErrorFrame> describe_frames(void* const* ips, int count) {
  std::vector<ErrorFrame> frames;
  frames.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // A return address is just past the call; the call itself is what belongs to the frame.
    Lookup lookup{reinterpret_cast<std::uintptr_t>(ips[i]) - 1};
    dl_iterate_phdr(find_module, &lookup);
    ErrorFrame frame;
    if (lookup.found) {
      frame.path =
          lookup.name != nullptr && lookup.name[0] != '\0' ? lookup.name : executable_path();
      append_hex_number(frame.label, lookup.address - lookup.base);
    } else {
      append_hex_number(frame.label, lookup.address);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

__attribute__((noinline)) std::vector<ErrorFrame> current_exception_frames(
    const void* object, const std::type_info* type, int skip) {
  ThrowRecord& record = t_last_throw;
  const bool ours = record.count > 0 && type != nullptr && record.type != nullptr &&
                    *record.type == *type && (object == nullptr || object == record.object);
  if (ours) {
    const int n = record.count;
    record.count = 0;  // one report per throw
    return describe_frames(record.ips, n);
  }
  void* ips[kMaxErrorFrames];
  const int n = capture_frames(ips, kMaxErrorFrames, skip + 1);  // +1: this function
  return describe_frames(ips, n);
}

}  // namespace function_service

// Every throw passes through here once the link redirects __cxa_throw to it.
extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  function_service::ThrowRecord& record = function_service::t_last_throw;
  if (!function_service::t_record_throw_sites) {
    record.count = 0;  // an older record must not pass for this throw's
    __real___cxa_throw(object, type, destroy);
  }
  record.count = function_service::capture_frames(record.ips, function_service::kMaxErrorFrames,
                                                  1);  // leave out this wrapper
  record.object = object;
  record.type = type;
  __real___cxa_throw(object, type, destroy);
}

void __real___cxa_end_catch();

// A catch that ends with nothing in flight has dealt with the failure for good: its record
// must go, or a later exception allocated at the same address would inherit its frames. An
// end caused by a rethrow leaves an exception in flight and keeps the record.
void __wrap___cxa_end_catch() {
  if (std::uncaught_exceptions() == 0) function_service::t_last_throw.count = 0;
  __real___cxa_end_catch();
}
}
