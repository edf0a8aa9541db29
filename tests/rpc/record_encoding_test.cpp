/*
 * Checks the record encoder and decoder from both ends: values of our own types are compared with
 * literal bytes or read back, and hand-made peer streams are fed to the decoder. The helpers build
 * such streams from the inside out: integers and text become record bodies, bodies become
 * descriptions or values, and message() puts the length and type number in front. A description
 * travels under the negated number of its type and a value under the plain number. Encoders and
 * decoders keep state per stream, so a fresh one stands for a new peer. The golden bytes depend on
 * type numbers shared by the whole process, which kNumbered settles before the tests run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/record/encoding.h"
#include "rpc/records.h"

namespace function_service {
namespace {

// Our type numbers are handed out on first use; fix the order before any test runs so the
// golden bytes below can be literal.
const bool kNumbered = [] {
  // The calls must stay in this order. A number reaches the bytes doubled, so 65 is written as ff
  // 82 and its description, -65, as ff 81; moving one call would change those bytes in the golden
  // strings.
  record_type_id(kRequestHeaderRecord);       // 65
  record_type_id(kResponseHeaderRecord);      // 66
  record_type_id(kPingReplyRecord);           // 67
  // This call also numbers the types its fields lead to, which is why the next call yields 72 and
  // not 69.
  record_type_id(kInvocationResponseRecord);  // 68, FunctionError 69, list 70, ErrorFrame 71
  record_type_id(kInvocationRequestRecord);   // 72, InvocationDeadline 73
  record_type_id(kPingArgsRecord);            // 74
  record_type_id(kErrorReplyRecord);          // 75
  return true;
}();

// "2f ff 81" -> the bytes 0x2f 0xff 0x81.
std::string hex(std::string_view digits) {
  std::string out;
  // -1 means no first digit is waiting. A lone last digit would be dropped without notice, so
  // digits have to come in pairs.
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    // Takes lowercase digits only: 'f' gives 15, while an uppercase letter would give a wrong
    // value and no error.
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Values up to 127 take one byte. Larger ones take a byte holding the negated byte count, then the
// value with its high byte first: 256 needs two bytes, so it becomes fe 01 00.
std::string uint_bytes(std::uint64_t v) {
  std::string s;
  put_uint(s, v);
  return s;
}

// The sign sits in the lowest bit: a value v >= 0 is sent as 2v, and a negative one as its
// complement doubled plus one. So 65 becomes 130 (ff 82), and -65 has complement 64 and becomes
// 129 (ff 81).
std::string int_bytes(std::int64_t v) {
  std::string s;
  put_int(s, v);
  return s;
}

// Hand-made peer messages, for shapes our own encoder never produces.
std::string text(std::string_view s) {
  return uint_bytes(s.size()) + std::string(s);
}

// The length counts the type number and the body but not itself. message(100, hex("00")) has the
// inner bytes ff c8 00, so the result is 03 ff c8 00.
std::string message(std::int64_t type, const std::string& body) {
  const std::string inner = int_bytes(type) + body;
  return uint_bytes(inner.size()) + inner;
}

// A record value from (field number, encoded value) pairs in increasing field order.
std::string record(const std::vector<std::pair<int, std::string>>& fields) {
  std::string out;
  // Starting at -1 makes the step to field 0 equal to 1, which leaves 0 free to mark the end of
  // the record.
  int prev = -1;
  for (const auto& [n, value] : fields) {
    // Writes the distance from the previous field, not the number itself: fields 0 and 2 give the
    // steps 1 and 2. Numbers that do not increase would give 0 or a huge unsigned step.
    out += uint_bytes(n - prev) + value;
    prev = n;
  }
  return out + hex("00");
}

// The part that descriptions of each kind begin with: a name and the type's own number. The name
// is the same "T" for all of them, so tests built on it rely on type numbers and field names, not
// on type names.
std::string common(std::int64_t id) {
  return record({{0, text("T")}, {1, int_bytes(id)}});
}

// Field 2 of a description marks the record kind. Each entry pairs a field name with the number of
// its type, which may be described later in the stream or, to provoke an error, not at all.
std::string record_description(std::int64_t id,
                               const std::vector<std::pair<std::string, std::int64_t>>& fields) {
  std::string list;
  // With no fields the list is left out altogether instead of being sent with a count of 0, in
  // keeping with the rule that empty values are omitted.
  if (!fields.empty()) {
    list = uint_bytes(fields.size());
    for (const auto& [name, type] : fields) list += record({{0, text(name)}, {1, int_bytes(type)}});
  }
  std::vector<std::pair<int, std::string>> body = {{0, common(id)}};
  if (!fields.empty()) body.push_back({1, list});
  // The negated number in the message head is what tells a description from a value of the same
  // type.
  return message(-id, record({{2, record(body)}}));
}

// Lists use field 1 of the description and carry just the element type, in contrast to arrays,
// which also state a length.
std::string list_description(std::int64_t id, std::int64_t elem) {
  return message(-id, record({{1, record({{0, common(id)}, {1, int_bytes(elem)}})}}));
}

std::string array_description(std::int64_t id, std::int64_t elem, std::int64_t len) {
  return message(
      -id, record({{0, record({{0, common(id)}, {1, int_bytes(elem)}, {2, int_bytes(len)}})}}));
}

std::string map_description(std::int64_t id, std::int64_t key, std::int64_t elem) {
  return message(
      -id, record({{3, record({{0, common(id)}, {1, int_bytes(key)}, {2, int_bytes(elem)}})}}));
}

// Covers the kinds that hold nothing beyond the common part. The caller passes the field number,
// 4, 5 or 6 in these tests, and their values are sent as length-prefixed bytes.
std::string marshalled_description(int kind, std::int64_t id) {
  return message(-id, record({{kind, record({{0, common(id)}})}}));
}

// Uses a new encoder per call, so the result is a complete stream with the descriptions in front
// of the value. Joining two results for one type would describe that type twice, which a decoder
// refuses.
template <typename T>
std::string encode_one(const RecordType& type, const T& value) {
  RecordEncoder encoder;
  std::string out;
  encoder.encode(type, &value, out);
  return out;
}

// The payload in the request is a view, so the bytes passed in must outlive the returned request;
// the request id is owned by it.
InvocationRequest request_with(std::string_view payload, std::string request_id) {
  InvocationRequest r;
  r.payload = payload;
  r.request_id = std::move(request_id);
  return r;
}

struct Outcome {
  Status status;
};

// Source and decoder end with this call. Pass storage when the value has a view field that is read
// afterwards, because the view then points into the caller's string and not into anything local to
// this function.
template <typename T>
Outcome decode(const RecordType& type, const std::string& bytes, T& value,
               std::string* storage = nullptr) {
  StringSource source(bytes);
  RecordDecoder decoder(source);
  Status s = decoder.read(type, &value, storage);
  return {s};
}

TEST(RecordPrimitives, UnsignedAndSignedIntegers) {
  // The pairs straddle the points where the form changes: 127 is the last one-byte value and 128
  // the first with a count byte. The largest value needs eight bytes, so its count byte is f8,
  // which is -8.
  const struct {
    std::uint64_t value;
    const char* bytes;
  } uints[] = {
      {0, "00"},
      {127, "7f"},
      {128, "ff 80"},
      {255, "ff ff"},
      {256, "fe 01 00"},
      {65536, "fd 01 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : uints) EXPECT_EQ(uint_bytes(c.value), hex(c.bytes)) << c.value;

  // The two extremes show that no bit is lost: the largest value doubles to ...fe and the smallest
  // becomes ...ff, both still within 64 bits.
  const struct {
    std::int64_t value;
    const char* bytes;
  } ints[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {65, "ff 82"},
      {-65, "ff 81"},
      {std::numeric_limits<std::int64_t>::max(), "f8 ff ff ff ff ff ff ff fe"},
      {std::numeric_limits<std::int64_t>::min(), "f8 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : ints) EXPECT_EQ(int_bytes(c.value), hex(c.bytes)) << c.value;
}

TEST(RecordTypeNumbers, AssignedFrom65InOrderOfFirstNeedDepthFirst) {
  ASSERT_TRUE(kNumbered);
  EXPECT_EQ(record_type_id(kRequestHeaderRecord), 65);
  EXPECT_EQ(record_type_id(kResponseHeaderRecord), 66);
  EXPECT_EQ(record_type_id(kPingReplyRecord), 67);
  EXPECT_EQ(record_type_id(kInvocationResponseRecord), 68);
  EXPECT_EQ(record_type_id(kFunctionErrorRecord), 69);
  // The list is numbered before its element type, because the field of FunctionError needs the
  // list first and the list then needs ErrorFrame.
  EXPECT_EQ(list_type_id(kErrorFrameRecord), 70);
  EXPECT_EQ(record_type_id(kErrorFrameRecord), 71);
  EXPECT_EQ(record_type_id(kInvocationRequestRecord), 72);
  EXPECT_EQ(record_type_id(kInvocationDeadlineRecord), 73);
}

// A record type that reaches itself, for cycles and nesting depth.
struct Node {
  std::string name;
  // Owned through a pointer, since a record cannot contain itself by value. Null means the field
  // is absent and is not sent.
  std::unique_ptr<Node> next;
  std::vector<Node> children;
};
// Declared ahead of its definition because the field table below takes its address while the type
// itself needs the table.
extern const RecordType kNodeRecord;
constexpr RecordField kNodeFields[] = {
    text_field<&Node::name>("Name"),
    optional_field<&Node::next>("Next", &kNodeRecord),
    list_field<&Node::children>("Children", &kNodeRecord),
};
// constinit makes the compiler reject any run-time initialisation, so the table is usable from
// other static initialisers whatever their order.
constinit const RecordType kNodeRecord{"Node", kNodeFields};

TEST(RecordTypeNumbers, SelfReferenceTerminates) {
  const std::int32_t id = record_type_id(kNodeRecord);
  // The numbers up to 75 were taken by kNumbered. The exact value is left open, as it depends on
  // which types other tests have needed before.
  EXPECT_GT(id, 75);
  // Next leads back to Node, which already has its number, so the list for Children is the next
  // new type. A number handed out only after the fields were visited would make this recursion
  // endless.
  EXPECT_EQ(list_type_id(kNodeRecord), id + 1);
}

// Fresh types, first needed by several threads at once: every thread sees the same numbers.
struct Leaf {
  std::string name;
};
struct Branch {
  std::vector<Leaf> leaves;
  std::unique_ptr<Leaf> extra;
};
constexpr RecordField kLeafFields[] = {text_field<&Leaf::name>("Name")};
constinit const RecordType kLeafRecord{"Leaf", kLeafFields};
// The order of these fields fixes the numbering: Leaves needs the list and then Leaf, and Extra
// finds Leaf already numbered.
constexpr RecordField kBranchFields[] = {list_field<&Branch::leaves>("Leaves", &kLeafRecord),
                                         optional_field<&Branch::extra>("Extra", &kLeafRecord)};
constinit const RecordType kBranchRecord{"Branch", kBranchFields};

TEST(RecordTypeNumbers, SameNumbersForEveryThread) {
  // The vector gets its full size before the threads start, so the reference each thread holds
  // stays valid and no two threads write to the same string.
  std::vector<std::string> streams(8);
  std::vector<std::thread> threads;
  for (std::string& out : streams) {
    // Each thread has its own encoder, so what they share is the process-wide numbering. If an
    // earlier test had encoded a Branch, the result would be the same but the threads would no
    // longer compete for new numbers.
    threads.emplace_back([&out] {
      Branch b;
      b.leaves.resize(1);
      RecordEncoder encoder;
      encoder.encode(kBranchRecord, &b, out);
    });
  }
  // Joining comes before the comparison, since the strings may still be written until then.
  for (std::thread& t : threads) t.join();
  // The streams include the descriptions, so equal bytes mean equal numbers for Branch, the list
  // and Leaf, not just for the value in front.
  for (const std::string& s : streams) EXPECT_EQ(s, streams[0]);
  const std::int32_t id = record_type_id(kBranchRecord);
  EXPECT_EQ(list_type_id(kLeafRecord), id + 1);
  EXPECT_EQ(record_type_id(kLeafRecord), id + 2);
}

TEST(RecordEncoder, RequestHeaderWithItsDescriptionOnce) {
  RecordEncoder encoder;
  std::string out;
  RequestHeader header{"Function.Ping", 1};
  encoder.encode(kRequestHeaderRecord, &header, out);
  // 14 is the length, 20: two bytes of type number, one step and one length byte, 13 letters, a
  // step and the value 1 for the second field, and the closing 00.
  const std::string value = hex("14 ff 82 01 0d") + "Function.Ping" + hex("01 01 00");
  // After the type number, 03 steps from -1 to field 2, the record kind. The inner records follow:
  // name and number, then a count of 02 with each field's name and type, 0c being type 6 and 06
  // being type 3. The three zeros at the end close the last field entry, the record body and the
  // description.
  EXPECT_EQ(out, hex("2f ff 81 03 01 01 07") + "Request" + hex("01 ff 82 00 01 02 01 0d") +
                     "ServiceMethod" + hex("01 0c 00 01 03") + "Seq" + hex("01 06 00 00 00") +
                     value);
  // encode() appends, so the buffer is emptied to see the second value alone. The description must
  // not be repeated, because the encoder remembers what this stream already holds.
  out.clear();
  encoder.encode(kRequestHeaderRecord, &header, out);
  EXPECT_EQ(out, value);
}

TEST(RecordEncoder, PingReply) {
  RecordEncoder encoder;
  std::string out;
  ResponseHeader header{"Function.Ping", 1, ""};
  PingReply reply;
  encoder.encode(kResponseHeaderRecord, &header, out);
  encoder.encode(kPingReplyRecord, &reply, out);
  // The empty Error is missing from the value: after 01 01 for Seq the record closes. PingReply
  // has no fields, so its description lacks a field list and its value is just the type number and
  // 00.
  EXPECT_EQ(out, hex("3a ff 83 03 01 01 08") + "Response" + hex("01 ff 84 00 01 03 01 0d") +
                     "ServiceMethod" + hex("01 0c 00 01 03") + "Seq" + hex("01 06 00 01 05") +
                     "Error" + hex("01 0c 00 00 00") +                            //
                     hex("14 ff 84 01 0d") + "Function.Ping" + hex("01 01 00") +  //
                     hex("15 ff 85 03 01 01 09") + "PingReply" + hex("01 ff 86 00 00 00") +
                     hex("03 ff 86 00"));
}

// The record of every error reply: its common part carries only the type number.
TEST(RecordEncoder, ErrorReplyRecordHasNeitherNameNorFields) {
  // The step 02 inside the common part goes directly to the type number, as the empty name is
  // omitted like any empty text.
  EXPECT_EQ(encode_one(kErrorReplyRecord, ErrorReply()),
            hex("0a ff 95 03 01 02 ff 96 00 00 00") + hex("03 ff 96 00"));
}

TEST(RecordEncoder, InvocationResponsesDescribeTheirTypesOncePerStream) {
  RecordEncoder encoder;
  std::string out;
  InvocationResponse ok;
  ok.payload = "null";
  encoder.encode(kInvocationResponseRecord, &ok, out);
  // The descriptions follow the depth-first order of the numbers, the list before its element
  // type, and all of them precede the value. Error is null and so absent from the value: 01 steps
  // to Payload and the 00 after "null" closes the record.
  EXPECT_EQ(out,
            hex("37 ff 87 03 01 01 12") + "InvocationResponse" + hex("01 ff 88 00 01 02 01 07") +
                "Payload" + hex("01 0a 00 01 05") + "Error" + hex("01 ff 8a 00 00 00") +
                hex("4f ff 89 03 01 01 0d") + "FunctionError" + hex("01 ff 8a 00 01 04 01 07") +
                "Message" + hex("01 0c 00 01 04") + "Type" + hex("01 0c 00 01 0a") + "StackTrace" +
                hex("01 ff 8c 00 01 0a") + "ShouldExit" + hex("01 02 00 00 00") +
                hex("1b ff 8b 02 01 01 0c") + "[]ErrorFrame" + hex("01 ff 8c 00 01 ff 8e 00 00") +
                hex("34 ff 8d 03 01 01 0a") + "ErrorFrame" + hex("01 ff 8e 00 01 03 01 04") +
                "Path" + hex("01 0c 00 01 04") + "Line" + hex("01 04 00 01 05") + "Label" +
                hex("01 0c 00 00 00") +  //
                hex("09 ff 88 01 04") + "null" + hex("00"));

  InvocationResponse failed;
  failed.error = std::make_unique<FunctionError>();
  failed.error->message = "boom";
  failed.error->type = "Oops";
  // The second frame leaves out its texts, to show how the steps adapt inside a list element.
  failed.error->stack_trace = {{"a.cc", 7, "f"}, {"", -1, ""}};
  failed.error->should_exit = true;
  out.clear();
  encoder.encode(kInvocationResponseRecord, &failed, out);
  // The empty payload is omitted, so the first step is 02, to Error. In the stack trace 01 02 is a
  // step and a count of 2. The second frame is 02 01 00: a step over Path to Line, the value -1,
  // and the end. Then 01 01 sets ShouldExit and two zeros close the error and the response.
  EXPECT_EQ(out, hex("24 ff 88 02 01 04") + "boom" + hex("01 04") + "Oops" + hex("01 02 01 04") +
                     "a.cc" + hex("01 0e 01 01") + "f" + hex("00 02 01 00 01 01 00 00"));
}

TEST(RecordEncoder, NestedRecordIsSentEvenWhenEmpty) {
  InvocationRequest request;  // all zero: only Deadline travels, as an empty record
  const std::string stream = encode_one(kInvocationRequestRecord, request);
  // The last six bytes are the whole value message: length 5, type number 72 as ff 90, a step of 4
  // from -1 to field 3, an empty record and the closing zero. A nested record is thus sent even
  // when empty, whereas a null optional one is left out.
  EXPECT_EQ(stream.substr(stream.size() - 6), hex("05 ff 90 04 00 00"));
}

void expect_equal(const FunctionError& a, const FunctionError& b) {
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.should_exit, b.should_exit);
  // Equal sizes are asserted first so the loop can index both lists. A failed assertion returns
  // from this helper only, and the calling test goes on.
  ASSERT_EQ(a.stack_trace.size(), b.stack_trace.size());
  for (std::size_t i = 0; i < a.stack_trace.size(); ++i) {
    EXPECT_EQ(a.stack_trace[i].path, b.stack_trace[i].path);
    EXPECT_EQ(a.stack_trace[i].line, b.stack_trace[i].line);
    EXPECT_EQ(a.stack_trace[i].label, b.stack_trace[i].label);
  }
}

// One stream carrying every record, as a peer would see a mix of calls and replies; read back
// in one-byte pieces so every length and count straddles reads.
TEST(RecordRoundTrip, EveryRecordOnOneStream) {
  // The explicit length keeps the zero byte and what follows it, which would otherwise end the
  // string. With 0xff, which is not valid UTF-8, this shows that payload bytes pass through
  // unchanged.
  const std::string payload("{\"k\":\0\xff}", 8);
  InvocationRequest request;
  request.payload = payload;
  request.request_id = "id-1";
  request.x_amzn_trace_id = "Root=1-2";
  // The smallest seconds value and negative nanoseconds check that the decoder applies no range of
  // its own to these fields.
  request.deadline = {std::numeric_limits<std::int64_t>::min(), -5};
  request.invoked_function_arn = "arn:aws:lambda:x";
  request.cognito_identity_id = "cid";
  request.cognito_identity_pool_id = "pool";
  request.client_context = std::string("\0{}", 3);

  InvocationResponse response;
  response.payload = "";
  response.error = std::make_unique<FunctionError>();
  response.error->message = "m";
  response.error->type = "t";
  // The limits of the 32-bit line number must pass in both directions. The last frame is empty but
  // still takes a place in the list, so the size stays 3.
  response.error->stack_trace = {{"p", std::numeric_limits<std::int32_t>::min(), "l"},
                                 {"q", std::numeric_limits<std::int32_t>::max(), ""},
                                 {}};
  response.error->should_exit = true;

  RequestHeader req_header{"Function.Invoke", std::numeric_limits<std::uint64_t>::max()};
  ResponseHeader resp_header{"Function.Invoke", 3, "rpc: bad"};
  ErrorFrame frame{"x", 12, "y"};
  InvocationDeadline deadline{1, 999999999};
  PingArgs ping_args;
  PingReply ping_reply;
  ErrorReply error_reply;

  RecordEncoder encoder;
  std::string stream;
  encoder.encode(kRequestHeaderRecord, &req_header, stream);
  encoder.encode(kInvocationRequestRecord, &request, stream);
  encoder.encode(kResponseHeaderRecord, &resp_header, stream);
  encoder.encode(kInvocationResponseRecord, &response, stream);
  encoder.encode(kPingArgsRecord, &ping_args, stream);
  encoder.encode(kPingReplyRecord, &ping_reply, stream);
  encoder.encode(kErrorReplyRecord, &error_reply, stream);
  // ErrorFrame, and the two types after it, were already described as parts of earlier values.
  // Sending them on their own now relies on both sides remembering those descriptions.
  encoder.encode(kErrorFrameRecord, &frame, stream);
  encoder.encode(kInvocationDeadlineRecord, &deadline, stream);
  encoder.encode(kFunctionErrorRecord, response.error.get(), stream);
  // A second response on the same stream consists of the value alone, so the decoder has to reuse
  // what it learned from the first one.
  encoder.encode(kInvocationResponseRecord, &response, stream);

  StringSource source(stream, 1);
  RecordDecoder decoder(source);
  RequestHeader req_header2;
  ASSERT_TRUE(decoder.read(kRequestHeaderRecord, &req_header2).ok());
  EXPECT_EQ(req_header2.service_method, req_header.service_method);
  EXPECT_EQ(req_header2.seq, req_header.seq);

  // Holds the message behind request2.payload. It must outlive the uses of that view and must not
  // be handed to another read while the view is needed.
  std::string storage;
  InvocationRequest request2;
  Status s = decoder.read(kInvocationRequestRecord, &request2, &storage);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(request2.payload, payload);
  EXPECT_EQ(request2.request_id, request.request_id);
  EXPECT_EQ(request2.x_amzn_trace_id, request.x_amzn_trace_id);
  EXPECT_EQ(request2.deadline.seconds, request.deadline.seconds);
  EXPECT_EQ(request2.deadline.nanos, request.deadline.nanos);
  EXPECT_EQ(request2.invoked_function_arn, request.invoked_function_arn);
  EXPECT_EQ(request2.cognito_identity_id, request.cognito_identity_id);
  EXPECT_EQ(request2.cognito_identity_pool_id, request.cognito_identity_pool_id);
  EXPECT_EQ(request2.client_context, request.client_context);

  ResponseHeader resp_header2;
  ASSERT_TRUE(decoder.read(kResponseHeaderRecord, &resp_header2).ok());
  EXPECT_EQ(resp_header2.service_method, resp_header.service_method);
  EXPECT_EQ(resp_header2.seq, resp_header.seq);
  EXPECT_EQ(resp_header2.error, resp_header.error);

  InvocationResponse response2;
  ASSERT_TRUE(decoder.read(kInvocationResponseRecord, &response2).ok());
  // An empty payload was never sent, so this is the initial value of the field and not something
  // received.
  EXPECT_EQ(response2.payload, "");
  ASSERT_NE(response2.error, nullptr);
  expect_equal(*response2.error, *response.error);

  ASSERT_TRUE(decoder.read(kPingArgsRecord, &ping_args).ok());
  ASSERT_TRUE(decoder.read(kPingReplyRecord, &ping_reply).ok());
  ASSERT_TRUE(decoder.read(kErrorReplyRecord, &error_reply).ok());
  ErrorFrame frame2;
  ASSERT_TRUE(decoder.read(kErrorFrameRecord, &frame2).ok());
  EXPECT_EQ(frame2.path, "x");
  EXPECT_EQ(frame2.line, 12);
  EXPECT_EQ(frame2.label, "y");
  InvocationDeadline deadline2;
  ASSERT_TRUE(decoder.read(kInvocationDeadlineRecord, &deadline2).ok());
  EXPECT_EQ(deadline2.seconds, 1);
  EXPECT_EQ(deadline2.nanos, 999999999);
  FunctionError error2;
  ASSERT_TRUE(decoder.read(kFunctionErrorRecord, &error2).ok());
  expect_equal(error2, *response.error);
  InvocationResponse response3;
  ASSERT_TRUE(decoder.read(kInvocationResponseRecord, &response3).ok());
  ASSERT_NE(response3.error, nullptr);

  // The payload still views the caller's storage after the decoder moved on.
  EXPECT_EQ(request2.payload, payload);
  // Compares addresses, not contents: find() gives where the payload starts inside the received
  // message, and the view must begin at that very byte, which rules out a copy.
  EXPECT_EQ(request2.payload.data(), storage.data() + (storage.find(payload)));

  // The last message was read in full, so the stream ends between messages and this is an ordinary
  // end, not corruption.
  EXPECT_EQ(decoder.read(kPingArgsRecord, &ping_args).code(), StatusCode::kEndOfStream);
}

TEST(RecordRoundTrip, AbsentErrorStaysAbsent) {
  InvocationResponse response;
  response.payload = "null";
  InvocationResponse decoded;
  ASSERT_TRUE(
      decode(kInvocationResponseRecord, encode_one(kInvocationResponseRecord, response), decoded)
          .status.ok());
  EXPECT_EQ(decoded.payload, "null");
  EXPECT_EQ(decoded.error, nullptr);
}

// A peer's InvocationRequest with fields of every kind we do not know, between known ones.
TEST(RecordDecoder, SkipsUnknownFieldsOfEveryKind) {
  // Field order and numbers are the peer's own; ours are found by name. Types 1 to 8 are
  // predefined and their values need no description. Type 4 takes one unsigned integer and type 7
  // takes two. Type 8 is sent with an empty name, the one form that can be skipped. Lists, arrays
  // and maps begin with a count, even when the array's description already gives its length. Types
  // 101 and 102 refer to each other, so skipping must recurse.
  const std::string stream =
      record_description(100, {{"Payload", 5},
                               {"Flag", 1},
                               {"Count", 2},
                               {"Size", 3},
                               {"Ratio", 4},
                               {"Bytes", 5},
                               {"RequestId", 6},
                               {"Z", 7},
                               {"Any", 8},
                               {"Inner", 101},
                               {"Items", 102},
                               {"Fixed", 103},
                               {"Table", 104},
                               {"Blob", 105},
                               {"Bin", 106},
                               {"Txt", 107},
                               {"Deadline", 108}}) +
      // Described after they are referred to: order of descriptions does not matter.
      record_description(101, {{"A", 6}, {"B", 102}}) + list_description(102, 101) +
      array_description(103, 2, 2) + map_description(104, 6, 101) + marshalled_description(4, 105) +
      marshalled_description(5, 106) + marshalled_description(6, 107) +
      record_description(108, {{"Nanos", 2}, {"Leap", 6}}) +
      message(100,
              record({{0, text("body")},
                      {1, uint_bytes(1)},
                      {2, int_bytes(-7)},
                      {3, uint_bytes(9)},
                      {4, hex("fe f0 3f")},
                      {5, text("xx")},
                      {6, text("req")},
                      {7, hex("fe f0 3f 00")},
                      {8, text("")},
                      {9, record({{0, text("a")}, {1, uint_bytes(1) + record({{0, text("b")}})}})},
                      {10, uint_bytes(2) + record({}) + record({{0, text("c")}})},
                      {11, uint_bytes(2) + int_bytes(1) + int_bytes(2)},
                      {12, uint_bytes(1) + text("k") + record({{0, text("v")}})},
                      {13, text("g")},
                      {14, text("b")},
                      {15, text("t")},
                      {16, record({{0, int_bytes(-3)}, {1, text("s")}})}}));
  InvocationRequest request;
  std::string storage;
  Outcome o = decode(kInvocationRequestRecord, stream, request, &storage);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(request.payload, "body");
  EXPECT_EQ(request.request_id, "req");
  // Nanos is field 0 in the peer's Deadline, so a decoder that went by number would have put -3
  // into seconds. The text field Leap next to it is skipped.
  EXPECT_EQ(request.deadline.nanos, -3);
  EXPECT_EQ(request.deadline.seconds, 0);  // not received: stays zero
  EXPECT_EQ(request.client_context, "");

  // skip() walks the same value without an expected record.
  StringSource source(stream);
  RecordDecoder decoder(source);
  Status s = decoder.skip();
  EXPECT_TRUE(s.ok()) << s.message();
}

// Each case: an ErrorFrame- or InvocationRequest-like peer record whose value is refused.
TEST(RecordDecoder, RefusesValuesThatDoNotFit) {
  // Where the value is record({}), no field is sent at all, so the refusal comes from comparing
  // descriptions. The later rows break the value instead. 1LL << 31 is one more than a 32-bit line
  // can hold. The step 02 points to field 1 of a type that has only field 0. The count byte fb
  // announces five bytes, so ff ff ff ff ff is a count of about 10^12 in a message of a few bytes.
  // The byte 80 would mean 128 following bytes, where eight is the most.
  const struct {
    const char* what;
    std::string stream;
    const RecordType* type;
    // A fragment is enough, as the full text also names the types and would tie each row to the
    // exact wording.
    const char* message_part;
  } cases[] = {
      {"text as int", record_description(100, {{"RequestId", 2}}) + message(100, record({})),
       &kInvocationRequestRecord, "type mismatch in field RequestId"},
      {"int as uint", record_description(100, {{"Seq", 2}}) + message(100, record({})),
       &kRequestHeaderRecord, "type mismatch in field Seq"},
      {"uint as int", record_description(100, {{"Line", 3}}) + message(100, record({})),
       &kErrorFrameRecord, "type mismatch in field Line"},
      {"int as bool", record_description(100, {{"ShouldExit", 2}}) + message(100, record({})),
       &kFunctionErrorRecord, "type mismatch in field ShouldExit"},
      // Same bytes on the wire, but different types: neither fills the other.
      {"text as byte string", record_description(100, {{"Payload", 6}}) + message(100, record({})),
       &kInvocationRequestRecord, "type mismatch in field Payload"},
      {"byte string as text",
       record_description(100, {{"RequestId", 5}}) + message(100, record({})),
       &kInvocationRequestRecord, "type mismatch in field RequestId"},
      {"text as byte string, not a view",
       record_description(100, {{"ClientContext", 6}}) + message(100, record({})),
       &kInvocationRequestRecord, "type mismatch in field ClientContext"},
      {"record as text", record_description(100, {{"Deadline", 6}}) + message(100, record({})),
       &kInvocationRequestRecord, "type mismatch in field Deadline"},
      {"record as list",
       record_description(100, {{"StackTrace", 101}}) + record_description(101, {{"Path", 6}}) +
           message(100, record({})),
       &kFunctionErrorRecord, "type mismatch in field StackTrace"},
      {"list of text",
       record_description(100, {{"StackTrace", 101}}) + list_description(101, 6) +
           message(100, record({})),
       &kFunctionErrorRecord, "type mismatch in field StackTrace"},
      {"nested mismatch",
       record_description(100, {{"Deadline", 101}}) + record_description(101, {{"Seconds", 6}}) +
           message(100, record({})),
       &kInvocationRequestRecord, "decoding InvocationDeadline: type mismatch in field Seconds"},
      {"value not a record", message(6, text("x")), &kRequestHeaderRecord, "not a record"},
      {"no fields in common",
       record_description(100, {{"Foo", 6}, {"Bar", 2}}) + message(100, record({})),
       &kInvocationRequestRecord,
       "rpc: type mismatch: no fields matched compiling decoder for InvocationRequest"},
      {"int32 overflow",
       record_description(100, {{"Line", 2}}) + message(100, record({{0, int_bytes(1LL << 31)}})),
       &kErrorFrameRecord, "out of range"},
      {"int32 underflow",
       record_description(100, {{"Line", 2}}) +
           message(100, record({{0, int_bytes(-(1LL << 31) - 1)}})),
       &kErrorFrameRecord, "out of range"},
      {"bool 2",
       record_description(100, {{"ShouldExit", 1}}) + message(100, record({{0, uint_bytes(2)}})),
       &kFunctionErrorRecord, "invalid boolean"},
      {"field number past the last",
       record_description(100, {{"Path", 6}}) + message(100, hex("02 00 00")), &kErrorFrameRecord,
       "field number out of range"},
      {"bytes after the value", record_description(100, {{"Path", 6}}) + message(100, hex("00 00")),
       &kErrorFrameRecord, "extra bytes"},
      {"text past the end",
       record_description(100, {{"Path", 6}}) + message(100, hex("01 f8 40 00 00 00 00 00 00 00")),
       &kErrorFrameRecord, "past the end"},
      {"list count past the end",
       record_description(100, {{"StackTrace", 101}}) + list_description(101, 102) +
           record_description(102, {{"Path", 6}}) + message(100, hex("01 fb ff ff ff ff ff 00")),
       &kFunctionErrorRecord, "count exceeds"},
      {"field list count past the end",
       message(-100, record({{2, record({{0, common(100)}, {1, hex("fb ff ff ff ff ff")}})}})),
       &kErrorFrameRecord, "count exceeds"},
      {"skipped map count past the end",
       record_description(100, {{"Path", 6}, {"M", 101}}) + map_description(101, 6, 6) +
           message(100, hex("02 fc 7f ff ff ff 00")),
       &kErrorFrameRecord, "count exceeds"},
      {"unknown field of an undescribed type",
       record_description(100, {{"Path", 6}, {"X", 200}}) + message(100, hex("02 00 00")),
       &kErrorFrameRecord, "unknown type 200"},
      {"undescribed value type", message(100, hex("00")), &kErrorFrameRecord, "unknown type 100"},
      {"non-nil interface",
       record_description(100, {{"Path", 6}, {"X", 8}}) +
           message(100, hex("02 01") + "T" + hex("00")),
       &kErrorFrameRecord, "interface values"},
      {"invalid unsigned integer", record_description(100, {{"Path", 6}}) + message(100, hex("80")),
       &kErrorFrameRecord, "invalid unsigned integer"},
      {"type number 0", message(0, hex("00")), &kErrorFrameRecord, "invalid type number"},
      {"redefined predefined type", record_description(6, {{"Path", 6}}), &kErrorFrameRecord,
       "redefines predefined type 6"},
      {"described twice",
       record_description(100, {{"Path", 6}}) + record_description(100, {{"Path", 6}}),
       &kErrorFrameRecord, "described twice"},
      {"two kinds in one description",
       message(-100, record({{1, record({{0, common(100)}, {1, int_bytes(6)}})},
                             {2, record({{0, common(100)}})}})),
       &kErrorFrameRecord, "exactly one kind"},
      {"no kind in a description", message(-100, record({})), &kErrorFrameRecord,
       "exactly one kind"},
      {"unknown description field", message(-100, hex("08 00")), &kErrorFrameRecord,
       "unknown field"},
      {"field of type 0", record_description(100, {{"Path", 0}}), &kErrorFrameRecord,
       "invalid field type"},
      {"list of type 0", list_description(100, 0), &kErrorFrameRecord, "invalid element type"},
      {"empty message", hex("00"), &kErrorFrameRecord, "empty message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record of the expected type.
    InvocationRequest request;
    FunctionError error;
    ErrorFrame frame;
    RequestHeader header;
    // read() takes an untyped pointer, so the object must match c.type. The last branch takes
    // whatever is left, which in this table is RequestHeader; a row with another record type needs
    // a branch of its own here.
    void* value = c.type == &kInvocationRequestRecord ? static_cast<void*>(&request)
                  : c.type == &kFunctionErrorRecord   ? static_cast<void*>(&error)
                  : c.type == &kErrorFrameRecord      ? static_cast<void*>(&frame)
                                                      : static_cast<void*>(&header);
    StringSource source(c.stream);
    RecordDecoder decoder(source);
    Status s = decoder.read(*c.type, value);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), StatusCode::kCorrupt);
    // The fault lies within a message whose length was readable, so the decoder can still find the
    // next one.
    EXPECT_FALSE(decoder.broken());
    EXPECT_NE(s.message().find(c.message_part), std::string::npos) << s.message();
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(s.message().rfind("rpc: ", 0), 0u) << s.message();
  }
}

TEST(RecordDecoder, EmptyRecordsNeedNoFieldsInCommon) {
  // Type 100 has no fields at all and is read into a record that has some; type 101 has a field
  // and is read into one with none to match it. Both pass, unlike the "no fields in common" case
  // above, where each side has fields and no name agrees.
  const std::string stream = record_description(100, {}) + message(100, record({})) +
                             record_description(101, {{"Foo", 6}}) +
                             message(101, record({{0, text("x")}}));
  StringSource source(stream);
  RecordDecoder decoder(source);
  InvocationRequest request;
  EXPECT_TRUE(decoder.read(kInvocationRequestRecord, &request).ok());
  PingArgs args;
  EXPECT_TRUE(decoder.read(kPingArgsRecord, &args).ok());
}

// A refused value leaves the stream at the next message, and the failed plan is not remembered.
TEST(RecordDecoder, CarriesOnAfterARefusedValue) {
  // Two kinds of refusal follow each other. Type 100 shares no field with the request, so the type
  // itself is refused. Type 110 fits, and its first value fails only because 1LL << 40 exceeds a
  // 32-bit line; the next value of the same type must therefore decode.
  const std::string stream = record_description(100, {{"Foo", 6}}) +
                             message(100, record({{0, text("x")}})) +
                             encode_one(kInvocationRequestRecord, request_with("p", "r")) +
                             record_description(110, {{"Path", 6}, {"Line", 2}}) +
                             message(110, record({{1, int_bytes(1LL << 40)}})) +
                             message(110, record({{0, text("ok")}, {1, int_bytes(3)}}));
  StringSource source(stream);
  RecordDecoder decoder(source);
  InvocationRequest request;
  EXPECT_EQ(decoder.read(kInvocationRequestRecord, &request).code(), StatusCode::kCorrupt);
  // A new object, so that nothing left by the refused read can make the checks below pass.
  InvocationRequest request2;
  ASSERT_TRUE(decoder.read(kInvocationRequestRecord, &request2).ok());
  EXPECT_EQ(request2.request_id, "r");
  ErrorFrame frame;
  EXPECT_FALSE(decoder.read(kErrorFrameRecord, &frame).ok());
  ErrorFrame frame2;
  ASSERT_TRUE(decoder.read(kErrorFrameRecord, &frame2).ok());
  EXPECT_EQ(frame2.path, "ok");
  EXPECT_EQ(frame2.line, 3);
}

// A type refused once stays refused, even for a value that leaves out the misfit field.
TEST(RecordDecoder, RefusedTypeStaysRefused) {
  // Sends only an empty Deadline. RequestId, the field whose type does not fit, does not appear in
  // the value.
  const std::string value = message(120, record({{0, record({})}}));
  const std::string stream = record_description(120, {{"Deadline", 121}, {"RequestId", 2}}) +
                             record_description(121, {{"Seconds", 2}}) + value + value;
  StringSource source(stream);
  RecordDecoder decoder(source);
  // The second round meets a type the decoder has already judged, and must give the same answer
  // with the same text.
  for (int i = 0; i < 2; ++i) {
    InvocationRequest request;
    Status s = decoder.read(kInvocationRequestRecord, &request);
    EXPECT_NE(s.message().find("type mismatch in field RequestId"), std::string::npos)
        << i << ": " << s.message();
  }
}

// Whatever limit the decoder is given, the wire's own ceiling holds.
constexpr DecoderLimits kNoMessageLimit{.max_message = UINT64_MAX};

TEST(RecordDecoder, RefusesMessagesOf8GiBAndThenEverything) {
  // fb announces five bytes, and 02 00 00 00 00 is 2^33, exactly 8 GiB and the first length
  // refused. The zeros after it would otherwise look like further messages.
  const std::string too_big = hex("fb 02 00 00 00 00") + std::string(64, '\0');
  StringSource source(too_big);
  RecordDecoder decoder(source, kNoMessageLimit);
  RequestHeader header;
  Status s = decoder.read(kRequestHeaderRecord, &header);
  EXPECT_EQ(s.code(), StatusCode::kTooLarge);
  EXPECT_NE(s.message().find("too large"), std::string::npos) << s.message();
  // No message boundary can be found after that.
  EXPECT_TRUE(decoder.broken());
  // The first error is kept and returned again, instead of taking up the stream at some arbitrary
  // byte.
  EXPECT_EQ(decoder.read(kRequestHeaderRecord, &header).code(), StatusCode::kTooLarge);

  // f0 would mean 16 following bytes, more than an integer can have. The length itself is
  // unreadable, so although the code is kCorrupt, the decoder is broken here, unlike after a bad
  // value.
  const std::string bad_length = hex("f0 00");
  StringSource source2(bad_length);
  RecordDecoder decoder2(source2);
  EXPECT_EQ(decoder2.read(kRequestHeaderRecord, &header).code(), StatusCode::kCorrupt);
  EXPECT_TRUE(decoder2.broken());
}

TEST(RecordDecoder, LengthJustBelow8GiBGrowsOnlyAsBytesArrive) {
  // 01 ff ff ff ff is 2^33 - 1, the largest length let through, but only 10000 bytes follow.
  const std::string stream = hex("fb 01 ff ff ff ff") + std::string(10000, 'x');
  StringSource source(stream);
  RecordDecoder decoder(source, kNoMessageLimit);
  std::string storage;
  RequestHeader header;
  // The length passes the limit, and the failure comes from the data running out in the middle of
  // the message.
  EXPECT_EQ(decoder.read(kRequestHeaderRecord, &header, &storage).code(), StatusCode::kCorrupt);
  // The buffer may grow with what has arrived, about 10000 bytes, and not to the announced 8 GiB.
  // The bound leaves room for growth in steps.
  EXPECT_LT(storage.capacity(), 64u * 1024);
}

// A call as the server reads it (header, then argument), cut at every byte.
TEST(RecordDecoder, TruncatedAtEveryOffset) {
  RecordEncoder encoder;
  std::string stream;
  RequestHeader header{"Function.Invoke", 9};
  encoder.encode(kRequestHeaderRecord, &header, stream);
  const std::size_t header_end = stream.size();
  InvocationRequest request{"{}", "id", "trace", {5, 6}, "arn", "c", "p", "{}"};
  encoder.encode(kInvocationRequestRecord, &request, stream);

  // The full length is left out, so at least one of the two reads must fail at each cut.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    StringSource source(std::string_view(stream).substr(0, cut));
    RecordDecoder decoder(source);
    RequestHeader h;
    InvocationRequest r;
    Status s = decoder.read(kRequestHeaderRecord, &h);
    if (s.ok()) {
      // The header can be read only when all its bytes are there. Success at an earlier cut would
      // mean that a shortened header was accepted.
      ASSERT_GE(cut, header_end);
      s = decoder.read(kInvocationRequestRecord, &r);
      ASSERT_FALSE(s.ok());
    }
    // Only a cut before the first byte of a call part counts as a plain end. A cut between a
    // description and its value also falls between two messages, yet it is corrupt, because the
    // value it announced is missing.
    const bool boundary = cut == 0 || cut == header_end;
    EXPECT_EQ(s.code(), boundary ? StatusCode::kEndOfStream : StatusCode::kCorrupt);
  }
}

TEST(RecordDecoder, NestingIsBounded) {
  // Builds depth + 1 nodes linked through next and names the last one. n moves along heap nodes,
  // and root is moved out on return, since a Node cannot be copied.
  auto chain = [](int depth) {
    Node root;
    Node* n = &root;
    for (int i = 0; i < depth; ++i) {
      n->next = std::make_unique<Node>();
      n = n->next.get();
    }
    n->name = "leaf";
    return root;
  };
  const Node shallow = chain(90);
  Node decoded;
  Outcome o = decode(kNodeRecord, encode_one(kNodeRecord, shallow), decoded);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  const Node* n = &decoded;
  // The 90 steps stay within the chain because the decode above was asserted to succeed.
  for (int i = 0; i < 90; ++i) n = n->next.get();
  EXPECT_EQ(n->name, "leaf");

  // The encoder writes the 150 levels without complaint; the limit is one of the decoder, which
  // has to withstand what a peer sends.
  const std::string deep = encode_one(kNodeRecord, chain(150));
  Node decoded2;
  o = decode(kNodeRecord, deep, decoded2);
  EXPECT_FALSE(o.status.ok());
  EXPECT_NE(o.status.message().find("nest too deeply"), std::string::npos) << o.status.message();

  // The same chain as a field nobody expects: skipping is bounded too.
  const std::string skipped = record_description(100, {{"Path", 6}, {"X", 101}}) +
                              record_description(101, {{"Next", 101}}) +
                              message(
                                  100, hex("02") + [] {
                                    std::string v;
                                    for (int i = 0; i < 150; ++i) v += hex("01");
                                    for (int i = 0; i < 151; ++i) v += hex("00");
                                    return v;
                                  }() + hex("00"));
  ErrorFrame frame;
  o = decode(kErrorFrameRecord, skipped, frame);
  EXPECT_FALSE(o.status.ok());
  EXPECT_NE(o.status.message().find("nest too deeply"), std::string::npos) << o.status.message();
  // Deep node nesting of a bare (unexpected) value refused by skip as well.
  StringSource source(skipped);
  RecordDecoder decoder(source);
  EXPECT_FALSE(decoder.skip().ok());
}

// Peer record types that reach themselves: checking them against ours ends.
TEST(RecordDecoder, CyclicTypesDecode) {
  Node tree;
  tree.name = "root";
  // The first child stays empty to check that it keeps its place and that the second is still
  // found at index 1.
  tree.children.resize(2);
  tree.children[1].name = "b";
  tree.children[1].next = std::make_unique<Node>();
  tree.children[1].next->name = "c";
  Node decoded;
  Outcome o = decode(kNodeRecord, encode_one(kNodeRecord, tree), decoded);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(decoded.name, "root");
  ASSERT_EQ(decoded.children.size(), 2u);
  ASSERT_NE(decoded.children[1].next, nullptr);
  EXPECT_EQ(decoded.children[1].next->name, "c");

  // A peer cycle through a list, checked against a record that is not cyclic.
  const std::string stream =
      record_description(100, {{"StackTrace", 101}, {"Message", 6}, {"Path", 6}}) +
      list_description(101, 100) +
      message(100, record({{0, uint_bytes(1) + record({{2, text("in")}})}, {1, text("out")}}));
  // Type 100 is matched with two of our types at once: outside as FunctionError, where StackTrace
  // and Message fit, and inside the list as ErrorFrame, where only Path fits. What was worked out
  // for a peer type must therefore be kept for each pair of types, and not for the peer type
  // alone.
  FunctionError error;
  o = decode(kFunctionErrorRecord, stream, error);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(error.message, "out");
  ASSERT_EQ(error.stack_trace.size(), 1u);
  EXPECT_EQ(error.stack_trace[0].path, "in");
}

TEST(RecordDecoder, SkipDiscardsOneValueOfAnyType) {
  RecordEncoder encoder;
  std::string stream;
  InvocationRequest request = request_with("x", "r");
  encoder.encode(kInvocationRequestRecord, &request, stream);
  // Type 6 is predefined, so this value comes without a description and is not a record. read()
  // would refuse it, but skip() accepts it.
  stream += message(6, text("loose text"));
  RequestHeader header{"Function.Ping", 4};
  encoder.encode(kRequestHeaderRecord, &header, stream);
  // Type 300 is never described. The length still allows the message to be passed over, which the
  // last two checks depend on.
  stream += message(300, hex("00"));

  StringSource source(stream);
  RecordDecoder decoder(source);
  // One call takes the descriptions together with the value they precede, so three messages or
  // more may count as one value.
  EXPECT_TRUE(decoder.skip().ok());
  EXPECT_TRUE(decoder.skip().ok());
  RequestHeader h;
  ASSERT_TRUE(decoder.read(kRequestHeaderRecord, &h).ok());
  EXPECT_EQ(h.seq, 4u);
  EXPECT_EQ(decoder.skip().code(), StatusCode::kCorrupt);
  // The undescribed value was consumed when it was refused, so what comes next is the end and not
  // the same error again.
  EXPECT_EQ(decoder.skip().code(), StatusCode::kEndOfStream);
}

// Hands out the given bytes and then fails with an error text where StringSource would report the
// end, like a connection lost after some data.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::string bytes) : bytes_(std::move(bytes)), inner_(bytes_) {}
  Status read_some(char* dst, std::size_t n, std::size_t* got) override {
    Status s = inner_.read_some(dst, n, got);
    // Replaces whatever the inner source said once it yields no bytes. Data already delivered is
    // unaffected, so the error appears only after the last byte.
    if (*got == 0) return Status::error("connection reset by peer");
    return s;
  }

 private:
  // Must be declared before inner_, which is built from it; members are initialised in order of
  // declaration.
  std::string bytes_;
  StringSource inner_;
};

TEST(RecordDecoder, SourceErrorsKeepTheirText) {
  RequestHeader header{"Function.Ping", 1};
  const std::string full = encode_one(kRequestHeaderRecord, header);
  // The same failure gets its code from where it strikes: before any byte it ends the stream, and
  // after five bytes it cuts a message short. The text is the source's own in both cases.
  for (const auto& [bytes, code] : {std::pair{std::string(), StatusCode::kEndOfStream},
                                    std::pair{full.substr(0, 5), StatusCode::kCorrupt}}) {
    FailingSource source(bytes);
    RecordDecoder decoder(source);
    RequestHeader h;
    Status s = decoder.read(kRequestHeaderRecord, &h);
    EXPECT_EQ(s.message(), "connection reset by peer");
    EXPECT_EQ(s.code(), code);
  }
}

// A stream of ErrorFrame-like values from `types` record descriptions of 100, 101, ...
std::string described_types(int types) {
  std::string stream;
  // All descriptions come before the single value, so a limit on types is reached within one
  // read().
  for (int i = 0; i < types; ++i) stream += record_description(100 + i, {{"Path", 6}});
  return stream + message(100, record({{0, text("p")}}));
}

// Descriptions of record types with these numbers of fields, then a value of the first.
std::string described_fields(std::initializer_list<int> counts) {
  std::string stream;
  int id = 100;
  for (int n : counts) {
    // Path is present in every type, so a count below 1 still gives one field. The counts {3, 4}
    // give Path, F1, F2 and then Path, F1, F2, F3, seven fields in all.
    std::vector<std::pair<std::string, std::int64_t>> fields = {{"Path", 6}};
    while (static_cast<int>(fields.size()) < n) {
      std::string name = std::to_string(fields.size());
      // Puts F before the number, so size 1 gives "F1". The names within a type differ, and none
      // of them matches a field of ErrorFrame.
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
  // The length the message itself announces, without the bytes of that length: 2 for the type
  // number and 1005 for the body (a step, three bytes for the length 1000, the text and the
  // closing zero), 1007 in total.
  const std::uint64_t big_length = int_bytes(100).size() + value_body.size();
  // Limits not named in a row keep their defaults. The field limit covers the sum over all types
  // of the stream: {3, 4} makes 7 and passes, {3, 5} makes 8 and fails. By default 1024 types and
  // 16384 fields are accepted, as 16000 + 384 shows.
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
    // Passing a limit ends the stream, in contrast to a value that does not fit, after which
    // reading can go on.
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
  // One byte more than the limit set below. Plenty of data follows, so the refusal cannot be due
  // to a lack of input.
  put_uint(stream, (1u << 20) + 1);
  stream += std::string(100000, 'x');
  StringSource source(stream);
  RecordDecoder decoder(source, {.max_message = 1u << 20});
  std::string storage;
  RequestHeader header;
  Status s = decoder.read(kRequestHeaderRecord, &header, &storage);
  EXPECT_EQ(s.code(), StatusCode::kTooLarge);
  EXPECT_EQ(s.message(), "rpc: decoding: message of 1048577 bytes is too large");
  // 100000 bytes were ready to be read, so a buffer this small shows that the length was checked
  // before any of them were stored.
  EXPECT_LT(storage.capacity(), 4096u);
}

// A large discarded value does not stay resident for the rest of the stream.
TEST(RecordDecoderBounds, LargeMessageIsLetGoAtTheNextRead) {
  RecordEncoder encoder;
  std::string stream;
  const std::string big(1 << 20, 'x');
  // The request only views big, which therefore has to stay alive until the encode call is done.
  const InvocationRequest request = request_with(big, "r");
  encoder.encode(kInvocationRequestRecord, &request, stream);
  const RequestHeader header{"Function.Ping", 1};
  encoder.encode(kRequestHeaderRecord, &header, stream);
  StringSource source(stream);
  RecordDecoder decoder(source);
  ASSERT_TRUE(decoder.skip().ok());
  // skip() has no caller's storage to use, so the whole message is in the decoder's own buffer. It
  // is larger than the payload because of the other fields and the type number.
  EXPECT_GT(decoder.retained_bytes(), big.size());
  RequestHeader h;
  ASSERT_TRUE(decoder.read(kRequestHeaderRecord, &h).ok());
  // The header is tiny, so without letting go of the old buffer the decoder would still hold more
  // than 1 MiB here.
  EXPECT_LE(decoder.retained_bytes(), RecordDecoder::kRetainedLimit);
}

// Received field names are kept only up to kMaxFieldName bytes; a longer one matches nothing.
struct Named {
  std::string at_limit;
  std::string past_limit;
};
// These strings and the tables below are set up at run time, in the order they are written. The
// names must stay first, since the field table is built from them.
const std::string kNameAtLimit(kMaxFieldName, 'a');
const std::string kNamePastLimit(kMaxFieldName + 1, 'b');
const RecordField kNamedFields[] = {text_field<&Named::at_limit>(kNameAtLimit),
                                    text_field<&Named::past_limit>(kNamePastLimit)};
const RecordType kNamedRecord{"Named", kNamedFields};

TEST(RecordDecoderBounds, LongFieldNames) {
  // Both fields have the right type, so length is the one thing that sets them apart. The value of
  // the longer one must still be stepped over like an unknown field.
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
// Starts from the ordinary list field and replaces its add hook with one that throws, which
// imitates a failed allocation on the first element without using up real memory.
const RecordField kGrowerFields[] = {[] {
  RecordField f = list_field<&Grower::leaves>("Leaves", &kLeafRecord);
  f.add = [](void*) -> void* { throw std::bad_alloc(); };
  return f;
}()};
const RecordType kGrowerRecord{"Grower", kGrowerFields};

TEST(RecordDecoderBounds, OutOfMemoryIsAStatus) {
  Branch branch;
  // The list must not be empty, or add would not be called and nothing would fail. Grower matches
  // Branch through the field name Leaves.
  branch.leaves.resize(2);
  RecordEncoder encoder;
  std::string stream;
  encoder.encode(kBranchRecord, &branch, stream);
  // Leaves an intact value behind the failing one, so the last check shows that it is refused
  // because of the decoder's state and not for lack of data.
  encoder.encode(kBranchRecord, &branch, stream);
  StringSource source(stream);
  RecordDecoder decoder(source);
  Grower grower;
  Status s = decoder.read(kGrowerRecord, &grower);
  EXPECT_EQ(s.code(), StatusCode::kExhausted);
  EXPECT_EQ(s.message(), "rpc: decoding: out of memory");
  EXPECT_TRUE(decoder.broken());
  Branch next;
  // Read with the ordinary type, whose add hook does not throw, so the code can only be the one
  // remembered from the first failure.
  EXPECT_EQ(decoder.read(kBranchRecord, &next).code(), StatusCode::kExhausted);
}

}  // namespace
}  // namespace function_service
