// The decoder against peer streams: unknown fields, misfits, framing, truncation, nesting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/rpc/record_bytes.h"

namespace function_service {
namespace {

// A peer's InvocationRequest with fields of every kind we do not know, between known ones.
TEST(RecordDecoder, SkipsUnknownFieldsOfEveryKind) {
  // Fields 0, 6 and 16 are the ones InvocationRequest knows; the others must be stepped over by
  // the peer's descriptions alone. RequestId and Deadline lie behind unknown fields on purpose: a
  // skip that took one byte too many or too few would spoil them.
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
  // decode() destroys its decoder before it returns, so storage is what keeps the message bytes
  // alive for a payload that may point into them.
  Outcome o = decode(kInvocationRequestRecord, stream, request, &storage);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(request.payload, "body");
  EXPECT_EQ(request.request_id, "req");
  // The peer's Deadline is a nested record with a field of its own, Leap, that we do not know;
  // matching by name goes on inside it.
  EXPECT_EQ(request.deadline.nanos, -3);
  EXPECT_EQ(request.deadline.seconds, 0);  // not received: stays zero
  EXPECT_EQ(request.client_context, "");

  // skip() walks the same value without an expected record.
  StringSource source(stream);
  RecordDecoder decoder(source);
  // One skip() takes the nine descriptions as well as the value behind them.
  Status s = decoder.skip();
  EXPECT_TRUE(s.ok()) << s.message();
}

// Each case: an ErrorFrame- or InvocationRequest-like peer record whose value is refused.
TEST(RecordDecoder, RefusesValuesThatDoNotFit) {
  const struct {
    const char* what;
    // Where the value is an empty record, the refusal must come from comparing the types, since no
    // field is sent. Handwritten values start with the step from the previous field number,
    // counted from -1: in "02 00 00" the 02 leads to field 1, which a type with just Path does not
    // have, and in the description "08 00" the step leads to field 7.
    std::string stream;
    const RecordType* type;
    // A piece of the expected status text. It matters because the cases share one status code, so
    // the text alone shows that a stream was refused for the intended reason. The "count exceeds"
    // cases announce huge counts, such as fb ff ff ff ff ff for 2^40 - 1, with hardly a byte
    // behind them.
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
    // read() takes a bare void*, so the pointer must be to the very struct that the record type
    // describes. RequestHeader is the fallback here: a case with a fifth record type needs its own
    // branch, or its fields would be written into a header.
    void* value = c.type == &kInvocationRequestRecord ? static_cast<void*>(&request)
                  : c.type == &kFunctionErrorRecord   ? static_cast<void*>(&error)
                  : c.type == &kErrorFrameRecord      ? static_cast<void*>(&frame)
                                                      : static_cast<void*>(&header);
    StringSource source(c.stream);
    RecordDecoder decoder(source);
    Status s = decoder.read(*c.type, value);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), StatusCode::kCorrupt);
    // The message's length was sound, so the decoder still knows where the next message starts; a
    // bad value or description inside it does not end the stream.
    EXPECT_FALSE(decoder.broken());
    EXPECT_NE(s.message().find(c.message_part), std::string::npos) << s.message();
    // rfind with position 0 can match just at the start, which makes this a test for the prefix.
    EXPECT_EQ(s.message().rfind("rpc: ", 0), 0u) << s.message();
  }
}

// Having no field in common is a mismatch when both sides have fields, as in the case above. Here
// a peer type without fields is read as an InvocationRequest, and PingArgs takes a peer type whose
// one field it does not know.
TEST(RecordDecoder, EmptyRecordsNeedNoFieldsInCommon) {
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
  // Type 100 shares no field with InvocationRequest, so the type itself is refused. Type 110 fits
  // ErrorFrame, but its first value carries a Line of 2^40, more than 32 bits hold, so that value
  // is refused and the type stays usable.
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
  // A separate object for each read keeps anything a refused read left behind out of the checks
  // that follow.
  InvocationRequest request2;
  // encode_one uses a new encoder, so this value comes with its own description, under another
  // type number than the refused 100.
  ASSERT_TRUE(decoder.read(kInvocationRequestRecord, &request2).ok());
  EXPECT_EQ(request2.request_id, "r");
  ErrorFrame frame;
  EXPECT_FALSE(decoder.read(kErrorFrameRecord, &frame).ok());
  ErrorFrame frame2;
  // No second description of type 110 is sent: the one read before the refused value must still
  // serve.
  ASSERT_TRUE(decoder.read(kErrorFrameRecord, &frame2).ok());
  EXPECT_EQ(frame2.path, "ok");
  EXPECT_EQ(frame2.line, 3);
}

// Decoding where the bytes are held gives what read gives, message by message, whether a value
// is wholly at hand, comes behind a description or arrives in pieces; a refused value is stepped
// past all the same.
TEST(RecordDecoder, InPlaceReadsAsReadDoes) {
  RecordEncoder encoder;
  std::string stream;
  const RequestHeader first{"Function.Invoke", 1}, second{"Function.Ping", 1u << 20};
  encoder.encode(kRequestHeaderRecord, &first, stream);  // with its description
  // The encoder has already described the type on this stream, so this is a bare value message,
  // which can be wholly at hand when its read begins.
  encoder.encode(kRequestHeaderRecord, &second, stream);
  // The handmade messages below use the encoder's own type number, so the description at the head
  // of the stream covers them too.
  const std::int64_t id = record_type_id(kRequestHeaderRecord);
  stream += message(id, record({{5, text("x")}}));              // no such field
  stream += message(id, record({{0, text("x")}}) + hex("01"));  // extra bytes
  // The method name is left out and the step goes straight to field 1. This good value follows two
  // refused ones to show that both were stepped past to their exact ends.
  stream += message(id, record({{1, uint_bytes(7)}}));
  // The length promises three bytes and none follow.
  stream += hex("03");  // cut short
  // One entry for each read: six values, the last of them cut short, then the end. The cut is
  // reported once as corrupt, and the read after it finds a plain end of stream.
  const StatusCode expected[] = {StatusCode::kOk,         StatusCode::kOk, StatusCode::kCorrupt,
                                 StatusCode::kCorrupt,    StatusCode::kOk, StatusCode::kCorrupt,
                                 StatusCode::kEndOfStream};
  // The largest piece the source hands over at a time. With 1, a message is never at hand whole
  // and even its length can arrive split; SIZE_MAX sets no bound.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    // Each decoder consumes its own source, so the two can be compared after every message.
    StringSource in_place_source(stream, chunk), read_source(stream, chunk);
    RecordDecoder in_place(in_place_source), reader(read_source);
    for (int i = 0; i < 7; ++i) {
      SCOPED_TRACE(i);
      // New headers in each round, since a and b are compared after refused reads too: both ways
      // must leave the same fields behind, as well as the same status.
      RequestHeader a, b;
      // Declared inside the loop body next to the headers, so that it outlives the comparisons of
      // whatever the in-place read points at.
      std::string storage;
      const Status sa = in_place.read_in_place(kRequestHeaderRecord, &a, &storage);
      const Status sb = reader.read(kRequestHeaderRecord, &b);
      EXPECT_EQ(sa.code(), expected[i]) << sa.message();
      EXPECT_EQ(sa.code(), sb.code());
      EXPECT_EQ(sa.message(), sb.message());
      EXPECT_EQ(a.service_method, b.service_method);
      EXPECT_EQ(a.seq, b.seq);
      if (i == 1) {
        EXPECT_EQ(a.service_method, "Function.Ping");
      }
      if (i == 4) {
        EXPECT_EQ(a.seq, 7u);
      }
    }
  }
}

// A type refused once stays refused, even for a value that leaves out the misfit field.
TEST(RecordDecoder, RefusedTypeStaysRefused) {
  // The value sends field 0, an empty Deadline, and leaves out RequestId, so nothing in its own
  // bytes is wrong.
  const std::string value = message(120, record({{0, record({})}}));
  // Deadline comes first and fits, and RequestId, an integer where we hold text, comes after it.
  // The misfit is thus met when part of the type has already matched, and that part must not pass
  // for a finished plan later.
  const std::string stream = record_description(120, {{"Deadline", 121}, {"RequestId", 2}}) +
                             record_description(121, {{"Seconds", 2}}) + value + value;
  StringSource source(stream);
  RecordDecoder decoder(source);
  // The second round meets the value alone, without descriptions, so its refusal depends on what
  // the decoder kept from the first.
  for (int i = 0; i < 2; ++i) {
    InvocationRequest request;
    Status s = decoder.read(kInvocationRequestRecord, &request);
    EXPECT_NE(s.message().find("type mismatch in field RequestId"), std::string::npos)
        << i << ": " << s.message();
  }
}

// Whatever limit the decoder is given, the wire's own ceiling holds.
constexpr DecoderLimits kNoMessageLimit{.max_message = UINT64_MAX};

// The length fb 02 00 00 00 00 is five bytes of number, 2 * 2^32, which is exactly 8 GiB. The
// limit handed in would allow it, so the refusal comes from the fixed ceiling.
TEST(RecordDecoder, RefusesMessagesOf8GiBAndThenEverything) {
  const std::string too_big = hex("fb 02 00 00 00 00") + std::string(64, '\0');
  StringSource source(too_big);
  RecordDecoder decoder(source, kNoMessageLimit);
  RequestHeader header;
  Status s = decoder.read(kRequestHeaderRecord, &header);
  EXPECT_EQ(s.code(), StatusCode::kTooLarge);
  EXPECT_NE(s.message().find("too large"), std::string::npos) << s.message();
  // No message boundary can be found after that.
  EXPECT_TRUE(decoder.broken());
  // Bytes are still left in the source, but a broken decoder repeats its first error instead of
  // reading on.
  EXPECT_EQ(decoder.read(kRequestHeaderRecord, &header).code(), StatusCode::kTooLarge);

  // f0 would announce sixteen bytes of integer, more than 64 bits can need. The length itself is
  // unreadable, so this is kCorrupt rather than kTooLarge, and unlike a bad value inside a sound
  // message it breaks the stream.
  const std::string bad_length = hex("f0 00");
  StringSource source2(bad_length);
  RecordDecoder decoder2(source2);
  EXPECT_EQ(decoder2.read(kRequestHeaderRecord, &header).code(), StatusCode::kCorrupt);
  EXPECT_TRUE(decoder2.broken());
}

TEST(RecordDecoder, LengthJustBelow8GiBGrowsOnlyAsBytesArrive) {
  // 01 ff ff ff ff is 2^33 - 1, one below the ceiling, so the length is accepted although just
  // 10000 bytes follow.
  const std::string stream = hex("fb 01 ff ff ff ff") + std::string(10000, 'x');
  StringSource source(stream);
  RecordDecoder decoder(source, kNoMessageLimit);
  std::string storage;
  RequestHeader header;
  EXPECT_EQ(decoder.read(kRequestHeaderRecord, &header, &storage).code(), StatusCode::kCorrupt);
  // The buffer may run somewhat ahead of the 10000 bytes received, but must not be sized by the
  // announced length, or a few bytes from a peer could claim almost 8 GiB.
  EXPECT_LT(storage.capacity(), 64u * 1024);
}

// A call as the server reads it (header, then argument), cut at every byte.
TEST(RecordDecoder, TruncatedAtEveryOffset) {
  RecordEncoder encoder;
  std::string stream;
  RequestHeader header{"Function.Invoke", 9};
  encoder.encode(kRequestHeaderRecord, &header, stream);
  // The one place inside the stream where a cut leaves a complete value and nothing begun.
  const std::size_t header_end = stream.size();
  InvocationRequest request{"{}", "id", "trace", {5, 6}, "arn", "c", "p", "{}"};
  encoder.encode(kInvocationRequestRecord, &request, stream);

  // cut stays below the full size, so the pair of values is never complete and every round must
  // end in an error.
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    StringSource source(std::string_view(stream).substr(0, cut));
    RecordDecoder decoder(source);
    RequestHeader h;
    InvocationRequest r;
    Status s = decoder.read(kRequestHeaderRecord, &h);
    if (s.ok()) {
      // A header that decodes from fewer bytes than it was encoded in would mean the decoder had
      // accepted a truncated value.
      ASSERT_GE(cut, header_end);
      s = decoder.read(kInvocationRequestRecord, &r);
      ASSERT_FALSE(s.ok());
    }
    // A cut between a description and its value also falls between two messages, yet it counts as
    // corrupt: a description promises a value. The clean end is expected just before the header or
    // just before the argument.
    const bool boundary = cut == 0 || cut == header_end;
    EXPECT_EQ(s.code(), boundary ? StatusCode::kEndOfStream : StatusCode::kCorrupt);
  }
}

TEST(RecordDecoder, NestingIsBounded) {
  // Builds depth links, so depth + 1 nodes, and names the last one, which shows later that
  // decoding reached the bottom.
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
  // 90 levels must pass and 150 must not. The exact bound lies somewhere between and is not pinned
  // down here.
  const Node shallow = chain(90);
  Node decoded;
  Outcome o = decode(kNodeRecord, encode_one(kNodeRecord, shallow), decoded);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  const Node* n = &decoded;
  for (int i = 0; i < 90; ++i) n = n->next.get();
  EXPECT_EQ(n->name, "leaf");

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
                                    // After 02 has stepped to field X, each 01 steps from -1 to
                                    // field 0, Next, and so opens one more record inside the last.
                                    // With X itself that makes 151 open records, closed by 151
                                    // zero bytes; the 00 added after this lambda closes the outer
                                    // record.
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
  // Node reaches itself both through the list and through the optional reference, and this tree
  // uses one inside the other. children[0] stays empty, so an element with nothing set has to keep
  // its place in the list.
  Node tree;
  tree.name = "root";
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
  // Peer type 100 plays two parts: it is matched with FunctionError at the top and with the record
  // of a stack frame inside the list. What is remembered about a peer type must therefore depend
  // on our record as well. In the frame, StackTrace is unknown, and working out how to skip it
  // leads back to type 100.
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
  // Type 6 is plain text. read() would refuse it as not a record, but skip() has no record to fit
  // it to.
  stream += message(6, text("loose text"));
  RequestHeader header{"Function.Ping", 4};
  encoder.encode(kRequestHeaderRecord, &header, stream);
  // Nothing describes type 300, so its value cannot be walked. The message length still leads past
  // it, which is why the last skip finds the end of the stream.
  stream += message(300, hex("00"));

  StringSource source(stream);
  RecordDecoder decoder(source);
  EXPECT_TRUE(decoder.skip().ok());
  EXPECT_TRUE(decoder.skip().ok());
  RequestHeader h;
  ASSERT_TRUE(decoder.read(kRequestHeaderRecord, &h).ok());
  EXPECT_EQ(h.seq, 4u);
  EXPECT_EQ(decoder.skip().code(), StatusCode::kCorrupt);
  EXPECT_EQ(decoder.skip().code(), StatusCode::kEndOfStream);
}

// Hands out its bytes and then fails as a lost connection would, where a plain StringSource would
// report the end.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::string bytes) : bytes_(std::move(bytes)), inner_(bytes_) {}
  Status read_some(char* dst, std::size_t n, std::size_t* got) override {
    Status s = inner_.read_some(dst, n, got);
    // Nothing delivered means that the bytes are used up; the inner status is replaced by the
    // error whose text the test looks for.
    if (*got == 0) return Status::error("connection reset by peer");
    return s;
  }

 private:
  // Must stay declared before inner_: members are initialised in this order, and inner_ is built
  // from bytes_, not from the constructor's argument, which has been moved from by then.
  std::string bytes_;
  StringSource inner_;
};

TEST(RecordDecoder, SourceErrorsKeepTheirText) {
  RequestHeader header{"Function.Ping", 1};
  const std::string full = encode_one(kRequestHeaderRecord, header);
  // The text comes from the source, but the code tells where the stream stopped: before any byte
  // it is kEndOfStream, and five bytes into the first message it is kCorrupt.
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

}  // namespace
}  // namespace function_service
