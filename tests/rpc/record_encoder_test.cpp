// Type numbering and the encoder's bytes, literal; and streams read back by the decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/reply_encoding.h"
#include "tests/rpc/record_bytes.h"

namespace function_service {
namespace {

// Our type numbers are handed out on first use; fix the order before any test runs so the
// golden bytes below can be literal.
const bool kNumbered = [] {
  // Each call takes the next free number, and a type keeps its number for the whole process.
  // Inserting, removing or swapping a call shifts every later number and with it the type bytes in
  // the literals below.
  record_type_id(kRequestHeaderRecord);       // 65
  record_type_id(kResponseHeaderRecord);      // 66
  record_type_id(kPingReplyRecord);           // 67
  // A single call numbers everything reachable from the record, so a nested type added here also
  // moves the numbers of the requests, ping arguments and error reply after it.
  record_type_id(kInvocationResponseRecord);  // 68, FunctionError 69, list 70, ErrorFrame 71
  record_type_id(kInvocationRequestRecord);   // 72, InvocationDeadline 73
  record_type_id(kPingArgsRecord);            // 74
  record_type_id(kErrorReplyRecord);          // 75
  return true;
}();

// These lookups only read back numbers handed out during static initialisation, so the result does
// not depend on which test runs first. The list takes 70 before its element type takes 71, because
// a type is numbered before the walk goes into it.
TEST(RecordTypeNumbers, AssignedFrom65InOrderOfFirstNeedDepthFirst) {
  ASSERT_TRUE(kNumbered);
  EXPECT_EQ(record_type_id(kRequestHeaderRecord), 65);
  EXPECT_EQ(record_type_id(kResponseHeaderRecord), 66);
  EXPECT_EQ(record_type_id(kPingReplyRecord), 67);
  EXPECT_EQ(record_type_id(kInvocationResponseRecord), 68);
  EXPECT_EQ(record_type_id(kFunctionErrorRecord), 69);
  EXPECT_EQ(list_type_id(kErrorFrameRecord), 70);
  EXPECT_EQ(record_type_id(kErrorFrameRecord), 71);
  EXPECT_EQ(record_type_id(kInvocationRequestRecord), 72);
  EXPECT_EQ(record_type_id(kInvocationDeadlineRecord), 73);
}

// The type refers to itself through a list, so it must hold its number before its fields are
// walked; otherwise the walk would never meet a finished type and stop.
TEST(RecordTypeNumbers, SelfReferenceTerminates) {
  const std::int32_t id = record_type_id(kNodeRecord);
  // Only a lower bound can be checked, since 65 to 75 are taken above and another test may have
  // numbered its own records before this one runs.
  EXPECT_GT(id, 75);
  EXPECT_EQ(list_type_id(kNodeRecord), id + 1);
}

// Eight threads race to number the same record. Each has its own encoder and its own output
// string, so the type numbers are the state they share.
TEST(RecordTypeNumbers, SameNumbersForEveryThread) {
  // Sized before any thread starts: the threads hold references to the elements, which a growing
  // vector would invalidate.
  std::vector<std::string> streams(8);
  std::vector<std::thread> threads;
  for (std::string& out : streams) {
    threads.emplace_back([&out] {
      Branch b;
      b.leaves.resize(1);
      RecordEncoder encoder;
      encoder.encode(kBranchRecord, &b, out);
    });
  }
  // Joining first makes every string complete before the main thread compares them.
  for (std::thread& t : threads) t.join();
  for (const std::string& s : streams) EXPECT_EQ(s, streams[0]);
  const std::int32_t id = record_type_id(kBranchRecord);
  // Consecutive numbers show that the record, its list and the list's element were numbered once,
  // as one unbroken run, whichever thread got there first.
  EXPECT_EQ(list_type_id(kLeafRecord), id + 1);
  EXPECT_EQ(record_type_id(kLeafRecord), id + 2);
}

TEST(RecordEncoder, RequestHeaderWithItsDescriptionOnce) {
  RecordEncoder encoder;
  std::string out;
  RequestHeader header{"Function.Ping", 1};
  encoder.encode(kRequestHeaderRecord, &header, out);
  // The first byte counts what follows it: 2 bytes of type number, 2 before the text, 13 of text
  // and 3 at the end make 20, or 0x14. Type number 65 appears doubled, as 0x82, in front of a
  // value, and as 0x81 in front of its description.
  const std::string value = hex("14 ff 82 01 0d") + "Function.Ping" + hex("01 01 00");
  EXPECT_EQ(out, hex("2f ff 81 03 01 01 07") + "Request" + hex("01 ff 82 00 01 02 01 0d") +
                     "ServiceMethod" + hex("01 0c 00 01 03") + "Seq" + hex("01 06 00 00 00") +
                     value);
  // Only the output is cleared. The encoder remembers that it has described the type, so the
  // second message is the value alone.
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
  // Each description goes out directly before the first value that needs it, not all at the start.
  // The empty error text is left out of the header's value, which ends right after the sequence
  // number.
  EXPECT_EQ(out, hex("3a ff 83 03 01 01 08") + "Response" + hex("01 ff 84 00 01 03 01 0d") +
                     "ServiceMethod" + hex("01 0c 00 01 03") + "Seq" + hex("01 06 00 01 05") +
                     "Error" + hex("01 0c 00 00 00") +                            //
                     hex("14 ff 84 01 0d") + "Function.Ping" + hex("01 01 00") +  //
                     hex("15 ff 85 03 01 01 09") + "PingReply" + hex("01 ff 86 00 00 00") +
                     hex("03 ff 86 00"));
}

// The record of every error reply: its common part carries only the type number.
TEST(RecordEncoder, ErrorReplyRecordHasNeitherNameNorFields) {
  // PingReply's description has 01 01 09 and then its name; here 01 02 leads straight to the type
  // number, the 2 stepping over the absent name. The number is 75, doubled to 0x96.
  EXPECT_EQ(encode_one(kErrorReplyRecord, ErrorReply()),
            hex("0a ff 95 03 01 02 ff 96 00 00 00") + hex("03 ff 96 00"));
}

TEST(RecordEncoder, InvocationResponsesDescribeTheirTypesOncePerStream) {
  RecordEncoder encoder;
  std::string out;
  InvocationResponse ok;
  ok.payload = "null";
  encoder.encode(kInvocationResponseRecord, &ok, out);
  // All four descriptions are sent although the error is null: they follow from the record's type,
  // not from this value. They come in number order, 68 to 71, and the value itself holds just the
  // payload.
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
  // The second frame has only a line number, so the bytes must show both its empty strings being
  // skipped.
  failed.error->stack_trace = {{"a.cc", 7, "f"}, {"", -1, ""}};
  failed.error->should_exit = true;
  out.clear();
  encoder.encode(kInvocationResponseRecord, &failed, out);
  EXPECT_EQ(out, hex("24 ff 88 02 01 04") + "boom" + hex("01 04") + "Oops" + hex("01 02 01 04") +
                     "a.cc" + hex("01 0e 01 01") + "f" + hex("00 02 01 00 01 01 00 00"));
}

TEST(RecordEncoder, NestedRecordIsSentEvenWhenEmpty) {
  InvocationRequest request;  // all zero: only Deadline travels, as an empty record
  const std::string stream = encode_one(kInvocationRequestRecord, request);
  // The stream starts with descriptions, so only its last message is compared. In it 04 steps over
  // three empty fields to the deadline, the first 00 closes the empty deadline and the second
  // closes the request.
  EXPECT_EQ(stream.substr(stream.size() - 6), hex("05 ff 90 04 00 00"));
}

// Replies written straight are the encoder's bytes, on the first reply of a stream (which carries
// the descriptions) and on every later one, for every shape a connection sends.
TEST(ReplyEncoding, SameBytesAsTheEncoder) {
  // The text members are views, so the strings they refer to must outlive the table; that is why
  // the long ones are named locals declared before it.
  struct Reply {
    const char* name;
    std::string_view method;
    std::uint64_t seq;
    std::string_view error;
    const RecordType* type;
    std::string_view payload;  // of an InvocationResponse
    bool function_error = false;
  };
  // Lengths up to 127 fit in one byte. 200 needs a marker and one more byte, and 70000 exceeds
  // 65535 and so needs three, which covers different widths of length prefix. The sequence numbers
  // 127 and 128 sit on either side of the same limit.
  const std::string wide(200, 'x'), large(70000, 'p');
  const std::string long_error = "rpc: can't find service " + std::string(300, 'n');
  const std::uint64_t max_seq = std::numeric_limits<std::uint64_t>::max();
  const Reply replies[] = {
      {"result", "Function.Invoke", 1, "", &kInvocationResponseRecord, "null"},
      {"no payload", "Function.Invoke", 127, "", &kInvocationResponseRecord, ""},
      {"payload past one length byte", "Function.Invoke", 128, "", &kInvocationResponseRecord,
       wide},
      {"large payload", "Function.Invoke", max_seq, "", &kInvocationResponseRecord, large},
      {"function error", "Function.Invoke", 9, "", &kInvocationResponseRecord, "", true},
      {"seq zero", "Function.Invoke", 0, "", &kInvocationResponseRecord, "\"x\""},
      {"ping", "Function.Ping", 300, "", &kPingReplyRecord, ""},
      {"call error", "Function.Invoke", 5, "rpc: the function is shutting down", &kErrorReplyRecord,
       ""},
      {"long error", "Nope.Invoke", 6, long_error, &kErrorReplyRecord, ""},
      {"no method", "", 7, "rpc: service/method request ill-formed: ", &kErrorReplyRecord, ""},
  };
  // Each reply first on a stream of its own, then after every other shape has gone out.
  for (const Reply& first : replies) {
    // Both encoders carry state, namely which types they have described, so they must be given the
    // same replies in the same order for their bytes to stay comparable.
    RecordEncoder straight, encoder;
    auto send = [&](const Reply& r) {
      SCOPED_TRACE(r.name);
      InvocationResponse response;
      response.payload = r.payload;
      if (r.function_error) {
        response.error = std::make_unique<FunctionError>();
        response.error->message = "boom";
        response.error->stack_trace = {{"a.cc", 3, "f"}};
      }
      const PingReply ping;
      const ErrorReply none;
      // The record is passed as an untyped pointer, so it has to match the type given beside it. A
      // new record type in the table needs its own branch here, or it would be sent as an
      // ErrorReply.
      const void* record = r.type == &kInvocationResponseRecord
                               ? static_cast<const void*>(&response)
                           : r.type == &kPingReplyRecord ? static_cast<const void*>(&ping)
                                                         : static_cast<const void*>(&none);
      const RequestHeader call{std::string(r.method), r.seq};
      // Starting with text already in the buffer checks that both ways append and leave earlier
      // output alone.
      std::string a = "queued", b = "queued";
      encode_reply(straight, call, r.error, *r.type, record, a);
      const ResponseHeader header{call.service_method, call.seq, std::string(r.error)};
      encoder.encode(kResponseHeaderRecord, &header, b);
      encoder.encode(*r.type, record, b);
      EXPECT_EQ(a, b);
    };
    // The first pass over the table brings out any description still unsent; by the second pass
    // none is left, so every shape is also compared as a bare value.
    send(first);
    for (const Reply& r : replies) send(r);
    for (const Reply& r : replies) send(r);
  }
}

void expect_equal(const FunctionError& a, const FunctionError& b) {
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.should_exit, b.should_exit);
  // A fatal assertion returns from this helper only, which keeps the loop from indexing past the
  // shorter trace; the calling test carries on.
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
  // The explicit length of 8 keeps the embedded zero byte and what follows it; built from the
  // literal alone, the string would stop after the colon.
  const std::string payload("{\"k\":\0\xff}", 8);
  InvocationRequest request;
  request.payload = payload;
  request.request_id = "id-1";
  request.x_amzn_trace_id = "Root=1-2";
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
  // Both ends of the 32-bit range, then a frame with nothing set: it has no fields to send but
  // must still count as an element, or the sizes would differ after decoding.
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
  // These three types were already described as parts of earlier records, so here they travel at
  // top level without a new description, and the decoder must use what it learned before.
  encoder.encode(kErrorFrameRecord, &frame, stream);
  encoder.encode(kInvocationDeadlineRecord, &deadline, stream);
  encoder.encode(kFunctionErrorRecord, response.error.get(), stream);
  encoder.encode(kInvocationResponseRecord, &response, stream);

  // Byte by byte, in pieces that cut messages anywhere, and whole messages at hand at once.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    StringSource source(stream, chunk);
    // A new decoder for each chunk size, because the descriptions it needs are at the start of the
    // stream. The reads below must follow the order of the encode calls, since each one names the
    // record it expects.
    RecordDecoder decoder(source);
    RequestHeader req_header2;
    ASSERT_TRUE(decoder.read(kRequestHeaderRecord, &req_header2).ok());
    EXPECT_EQ(req_header2.service_method, req_header.service_method);
    EXPECT_EQ(req_header2.seq, req_header.seq);

    // Holds the bytes that the decoded payload points into, so it must stay alive and unchanged as
    // long as request2 is used.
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
    EXPECT_EQ(response2.payload, "");
    ASSERT_NE(response2.error, nullptr);
    expect_equal(*response2.error, *response.error);

    // The empty records have no fields to compare, so reusing the objects is fine and the status
    // is the whole check.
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
    // Equal content could also come from a copy; comparing addresses proves the payload lies
    // inside storage.
    EXPECT_EQ(request2.payload.data(), storage.data() + (storage.find(payload)));

    // All eleven records are consumed, so one more read must report the end of the stream as its
    // own code, not as a malformed message.
    EXPECT_EQ(decoder.read(kPingArgsRecord, &ping_args).code(), StatusCode::kEndOfStream);
  }
}

// A null error is left out of the value, though its type is still described, and decoding must not
// create an empty FunctionError in its place.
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

}  // namespace
}  // namespace function_service
