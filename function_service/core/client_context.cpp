/*
 * Checks the whole text first, then walks it once with a cursor and fills the ClientContext in
 * place. Wrongly typed values inside the top object do not stop the walk: they are skipped, and
 * the first one is remembered in a fault that is returned at the end. A caller may therefore get a
 * partly filled context together with a fault.
 */
#include "core/client_context.h"

#include <map>

#include "base/member_name.h"
#include "core/json_reader.h"

namespace function_service {
namespace {

// Good for one run only, since run moves the fault out.
class ClientContextDecoder {
 public:
  explicit ClientContextDecoder(std::string_view text) : cursor_(text) {}

  ClientContextFault run(ClientContext& out) {
    const JsonKind top = cursor_.peek();
    // A top-level null is no fault and leaves `out` as it was.
    if (top == JsonKind::kNull) return std::move(fault_);
    if (top != JsonKind::kObject) {
      mismatch(top, "client context", "object");
      return std::move(fault_);
    }
    std::string key;
    cursor_.enter_object();
    // Each branch must read or skip the value, so that the cursor stands at the next member when
    // the loop comes round.
    while (cursor_.next_member(key)) {
      if (member_name_matches(key, "Client")) {
        client(out.client);
      } else if (member_name_matches(key, "env")) {
        text_map("env", out.env);
      } else if (member_name_matches(key, "custom")) {
        text_map("custom", out.custom);
      } else {
        cursor_.skip_value();
      }
    }
    return std::move(fault_);
  }

 private:
  void client(ClientApplication& app) {
    const JsonKind kind = cursor_.peek();
    if (kind != JsonKind::kObject) {
      if (kind != JsonKind::kNull) mismatch(kind, "client context field Client", "object");
      cursor_.skip_value();
      return;
    }
    static constexpr std::pair<std::string_view, std::string ClientApplication::*> kFields[] = {
        {"installation_id", &ClientApplication::installation_id},
        {"app_title", &ClientApplication::app_title},
        {"app_version_code", &ClientApplication::app_version_code},
        {"app_package_name", &ClientApplication::app_package_name},
    };
    std::string key;
    cursor_.enter_object();
    while (cursor_.next_member(key)) {
      std::string* field = nullptr;
      std::string_view name;
      for (const auto& [n, member] : kFields) {
        if (member_name_matches(key, n)) {
          field = &(app.*member);
          name = n;
        }
      }
      if (field == nullptr) {
        cursor_.skip_value();
        continue;
      }
      const JsonKind v = cursor_.peek();
      if (v == JsonKind::kString) {
        cursor_.read_string(*field);
        continue;
      }
      // Null or a wrong type leaves the field as it was, so in {"app_title":"a","app_title":null}
      // the "a" stays.
      if (v != JsonKind::kNull) {
        mismatch(v, "client context field Client." + std::string(name), "string");
      }
      cursor_.skip_value();
    }
  }

  void text_map(std::string_view name, std::map<std::string, std::string>& map) {
    const JsonKind kind = cursor_.peek();
    if (kind != JsonKind::kObject) {
      if (kind == JsonKind::kNull) {
        // Unlike a null, a second object does not empty the map: its entries join or replace those
        // already there.
        map.clear();
      } else {
        mismatch(kind, "client context field " + std::string(name), "object");
      }
      cursor_.skip_value();
      return;
    }
    std::string key;
    cursor_.enter_object();
    while (cursor_.next_member(key)) {
      const JsonKind v = cursor_.peek();
      // Creates the entry before the type is looked at, so a null or wrongly typed value still
      // leaves its name in the map.
      std::string& slot = map[key];
      if (v == JsonKind::kString) {
        cursor_.read_string(slot);
        continue;
      }
      slot.clear();  // null, like any wrong type, leaves the entry empty
      if (v != JsonKind::kNull) {
        mismatch(v, "client context field " + std::string(name) + "." + key, "string");
      }
      cursor_.skip_value();
    }
  }

  void mismatch(JsonKind found, const std::string& place, std::string_view wanted) {
    // Later mismatches end here, which keeps the first: for {"Client":5,"env":7} the message names
    // Client.
    if (!fault_.ok()) return;
    fault_.type = kUnmarshalTypeError;
    fault_.message = "json: cannot unmarshal " + std::string(json_kind_name(found)) + " into " +
                     place + " of type " + std::string(wanted);
  }

  JsonCursor cursor_;
  ClientContextFault fault_;
};

}  // namespace

ClientContextFault decode_client_context(std::string_view json, ClientContext& out) {
  Status s = check_json(json);
  // Returned before any decoding, so malformed text leaves `out` untouched.
  if (!s.ok()) return ClientContextFault{kSyntaxError, s.message()};
  return ClientContextDecoder(json).run(out);
}

}  // namespace function_service
