// What a peer may make the decoder hold: message length, described types and fields, field
// names, retained buffers, and running out of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tests/rpc/record_bytes.h"

namespace function_service {
namespace {

// A stream of ErrorFrame-like values from `types` record descriptions of 100, 101, ...
std::string described_types(int types) {
  std::string stream;
  for (int i = 0; i < types; ++i) stream += record_description(100 + i, {{"Path", 6}});
  return stream + message(100, record({{0, text("p")}}));
}

// Descriptions of record types with these numbers of fields, then a value of the first.
std::string described_fields(std::initializer_list<int> counts) {
  std::string stream;
  int id = 100;
  for (int n : counts) {
    std::vector<std::pair<std::string, std::int64_t>> fields = {{"Path", 6}};
    while (static_cast<int>(fields.size()) < n) {
      std::string name = std::to_string(fields.size());
      fields.push_back({name.insert(0, 1, 'F'), 2});
    }
    stream += record_description(id++, fields);
  }
  return stream + message(100, record({{0, text("p")}}));
}

// What one peer may make the decoder hold, at and just past each bound. Past a bound the
// stream is given up (kTooLarge), never the process.
TEST(RecordDecoderBounds, LimitsOnMessagesTypesAndFields) {
  const std::string value_body = record({{0, text(std::string(1000, 'x'))}});
  const std::string big_value = record_description(100, {{"Path", 6}}) + message(100, value_body);
  const std::uint64_t big_length = int_bytes(100).size() + value_body.size();
  const struct {
    const char* what;
    DecoderLimits limits;
    std::string stream;
    StatusCode code;
  } cases[] = {
      {"message at the limit", {.max_message = big_length}, big_value, StatusCode::kOk},
      {"message past the limit", {.max_message = big_length - 1}, big_value, StatusCode::kTooLarge},
      {"types at the limit", {.max_types = 3}, described_types(3), StatusCode::kOk},
      {"types past the limit", {.max_types = 3}, described_types(4), StatusCode::kTooLarge},
      {"fields at the limit", {.max_fields = 7}, described_fields({3, 4}), StatusCode::kOk},
      {"fields past the limit", {.max_fields = 7}, described_fields({3, 5}), StatusCode::kTooLarge},
      {"fields past the limit in one type",
       {.max_fields = 7},
       described_fields({8}),
       StatusCode::kTooLarge},
      {"default types at the limit", {}, described_types(1024), StatusCode::kOk},
      {"default types past the limit", {}, described_types(1025), StatusCode::kTooLarge},
      {"default fields at the limit", {}, described_fields({16000, 384}), StatusCode::kOk},
      {"default fields past the limit", {}, described_fields({16000, 385}), StatusCode::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringSource source(c.stream);
    RecordDecoder decoder(source, c.limits);
    ErrorFrame frame;
    Status s = decoder.read(kErrorFrameRecord, &frame);
    EXPECT_EQ(s.code(), c.code) << s.message();
    EXPECT_EQ(decoder.broken(), c.code != StatusCode::kOk);
    if (c.code == StatusCode::kOk) {
      EXPECT_FALSE(frame.path.empty());
    } else {
      // The stream cannot be trusted past that point.
      ErrorFrame again;
      EXPECT_EQ(decoder.read(kErrorFrameRecord, &again).code(), c.code);
    }
  }
}

// An announced length past the limit costs nothing: it is refused before the buffer grows.
TEST(RecordDecoderBounds, OversizedLengthAllocatesNothing) {
  std::string stream;
  put_uint(stream, (1u << 20) + 1);
  stream += std::string(100000, 'x');
  StringSource source(stream);
  RecordDecoder decoder(source, {.max_message = 1u << 20});
  std::string storage;
  RequestHeader header;
  Status s = decoder.read(kRequestHeaderRecord, &header, &storage);
  EXPECT_EQ(s.code(), StatusCode::kTooLarge);
  EXPECT_EQ(s.message(), "rpc: decoding: message of 1048577 bytes is too large");
  EXPECT_LT(storage.capacity(), 4096u);
}

// A large discarded value does not stay resident for the rest of the stream.
TEST(RecordDecoderBounds, LargeMessageIsLetGoAtTheNextRead) {
  RecordEncoder encoder;
  std::string stream;
  const std::string big(1 << 20, 'x');
  const InvocationRequest request = request_with(big, "r");
  encoder.encode(kInvocationRequestRecord, &request, stream);
  const RequestHeader header{"Function.Ping", 1};
  encoder.encode(kRequestHeaderRecord, &header, stream);
  StringSource source(stream);
  RecordDecoder decoder(source);
  ASSERT_TRUE(decoder.skip().ok());
  EXPECT_GT(decoder.retained_bytes(), big.size());
  RequestHeader h;
  ASSERT_TRUE(decoder.read(kRequestHeaderRecord, &h).ok());
  EXPECT_LE(decoder.retained_bytes(), RecordDecoder::kRetainedLimit);
}

// Received field names are kept only up to kMaxFieldName bytes; a longer one matches nothing.
struct Named {
  std::string at_limit;
  std::string past_limit;
};
const std::string kNameAtLimit(kMaxFieldName, 'a');
const std::string kNamePastLimit(kMaxFieldName + 1, 'b');
const RecordField kNamedFields[] = {text_field<&Named::at_limit>(kNameAtLimit),
                                    text_field<&Named::past_limit>(kNamePastLimit)};
const RecordType kNamedRecord{"Named", kNamedFields};

TEST(RecordDecoderBounds, LongFieldNames) {
  const std::string stream = record_description(100, {{kNameAtLimit, 6}, {kNamePastLimit, 6}}) +
                             message(100, record({{0, text("kept")}, {1, text("skipped")}}));
  Named named;
  Outcome o = decode(kNamedRecord, stream, named);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(named.at_limit, "kept");
  EXPECT_EQ(named.past_limit, "");
}

// Running out of memory inside the decoder comes back as kExhausted and ends the stream.
struct Grower {
  std::vector<Leaf> leaves;
};
const RecordField kGrowerFields[] = {[] {
  RecordField f = list_field<&Grower::leaves>("Leaves", &kLeafRecord);
  f.add = [](void*) -> void* { throw std::bad_alloc(); };
  return f;
}()};
const RecordType kGrowerRecord{"Grower", kGrowerFields};

TEST(RecordDecoderBounds, OutOfMemoryIsAStatus) {
  Branch branch;
  branch.leaves.resize(2);
  RecordEncoder encoder;
  std::string stream;
  encoder.encode(kBranchRecord, &branch, stream);
  encoder.encode(kBranchRecord, &branch, stream);
  StringSource source(stream);
  RecordDecoder decoder(source);
  Grower grower;
  Status s = decoder.read(kGrowerRecord, &grower);
  EXPECT_EQ(s.code(), StatusCode::kExhausted);
  EXPECT_EQ(s.message(), "rpc: decoding: out of memory");
  EXPECT_TRUE(decoder.broken());
  Branch next;
  EXPECT_EQ(decoder.read(kBranchRecord, &next).code(), StatusCode::kExhausted);
}

}  // namespace
}  // namespace function_service
