// The legacy RPC interface end to end: the built bootstrap serving on a free port, driven by a
// client written on the project's own record encoding.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/invocation.h"
#include "rpc/function_records.h"
#include "rpc/wire/encoder.h"
#include "tests/support/empty_root.h"
#include "tests/support/process.h"
#include "tools/rpc_client/rpc_client.h"

namespace {

using function_service::InvocationRequest;
using function_service::RecordField;
using function_service::RecordType;
using local_invoke::free_port;
using local_invoke::RpcClient;
using local_invoke::RpcReply;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::ProcessResult;

// The stdout text of one handler run. Tests compare the server's whole output with greetings(n) to
// count how many times the handler ran.
constexpr char kGreeting[] = "Hello world!\n";

// True when `err` is exactly these log lines: "YYYY/MM/DD HH:MM:SS " + message + "\n" each.
bool are_log_lines(std::string_view err, const std::vector<std::string>& messages) {
  // A 'd' stands for one digit and each other character for itself, so the stamp is 20 characters
  // long including the final space. The digits are not checked for being a possible date.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  for (const std::string& message : messages) {
    // The length is tested before the loop indexes err. It also ends the check when there are
    // fewer lines than messages.
    if (err.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const bool ok = kShape[i] == 'd' ? err[i] >= '0' && err[i] <= '9' : err[i] == kShape[i];
      if (!ok) return false;
    }
    err.remove_prefix(kShape.size());
    // The newline is matched along with the message, so the removal below of size() + 1 characters
    // stays within err.
    if (!err.starts_with(message + "\n")) return false;
    err.remove_prefix(message.size() + 1);
  }
  // Text left over means an extra log line, which counts as a mismatch. With no messages at all,
  // the result is true for empty text alone.
  return err.empty();
}

// greetings(0) is the empty string, the output expected when no handler ran.
std::string greetings(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kGreeting;
  return s;
}

// The bootstrap serving RPC on a port of its own.
class Server {
 public:
  // The port is chosen first because the process receives it through its environment. The map is
  // taken by value so the port can be added, which replaces any _LAMBDA_SERVER_PORT the caller put
  // there.
  explicit Server(std::map<std::string, std::string> env = {}) : port_(free_port()) {
    env["_LAMBDA_SERVER_PORT"] = std::to_string(port_);
    ProcessOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(120);
    process_ = std::make_unique<Process>(options);
  }

  int port() const { return port_; }
  // Each call opens a separate connection. The result can be null, so tests assert on it before
  // using it.
  std::unique_ptr<RpcClient> connect() { return RpcClient::connect(port_); }
  // The text is cumulative: it holds what was printed since the start, not since the previous
  // call. After three invokes it should equal greetings(3).
  std::string out() { return process_->read_stdout_now(); }
  // The running server; it never stops by itself while serving.
  Process& process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

// Stops the server and checks it wrote no log line (nor a sanitizer report) while serving.
void expect_silent_stop_of(Process& process) {
  // Killing the process is what makes its collected stderr available, so this has to be the last
  // step of a test. The exit status is not checked, since the process did not end by itself.
  ProcessResult result = process.kill();
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(result.timed_out);
}
void expect_silent_stop(Server& server) {
  expect_silent_stop_of(server.process());
}

// Everything but the payload and the client context is fixed, so a test varies just what it is
// about. The default empty client context is one the server accepts, unlike the malformed ones
// tried in RejectedClientContextTravelsAsAFunctionError.
InvocationRequest request_with(std::string_view payload, std::string client_context = "") {
  InvocationRequest r;
  r.payload = payload;
  r.request_id = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  r.x_amzn_trace_id = "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700;Parent=9a9197af755a6419";
  r.deadline = {1542409706, 888000000};
  r.invoked_function_arn = "arn:aws:lambda:us-east-2:123456789012:function:hello";
  r.client_context = std::move(client_context);
  return r;
}

// There are two places for an error: the reply header, for a call that could not be made, and the
// response, for a function that failed. Success needs both to be clear. The payload is the
// four-character text null, not an empty string. The seq is left for the caller to check.
void expect_null_result(const RpcReply& reply, const std::string& what) {
  EXPECT_EQ(reply.header.service_method, "Function.Invoke") << what;
  EXPECT_EQ(reply.header.error, "") << what;
  EXPECT_EQ(reply.response.payload, "null") << what;
  EXPECT_EQ(reply.response.error, nullptr) << what;
}

TEST(RpcTransport, PingGetsAnEmptyReply) {
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send_ping(7));
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.service_method, "Function.Ping");
  // The server must echo the number the client chose, here 7, rather than count calls itself.
  EXPECT_EQ(reply.header.seq, 7u);
  EXPECT_EQ(reply.header.error, "");
  // A Ping must not run the handler, so no greeting is printed.
  EXPECT_EQ(server.out(), "");
  expect_silent_stop(server);
}

TEST(RpcTransport, InvokeGreetsOnceAndReturnsNullWhateverThePayload) {
  // The binary payload is built with an explicit length of 6 because it starts with a zero byte;
  // without the length it would become an empty string and repeat the first case.
  const std::string payloads[] = {"", "{}", "not json", std::string("\x00\xff\xfe\x80\n\x01", 6),
                                  std::string(20000, 'x')};
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::uint64_t seq = 0;
  for (const std::string& payload : payloads) {
    const std::string what = "payload of " + std::to_string(payload.size()) + " bytes";
    ASSERT_TRUE(client->send_invoke(++seq, request_with(payload))) << what;
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << what;
    EXPECT_EQ(reply.header.seq, seq) << what;
    expect_null_result(reply, what);
    // Since seq starts at 1 and rises by one per payload, it is also the number of handler runs so
    // far. A second greeting for one call, or one still unprinted when its reply arrives, would
    // show here.
    EXPECT_EQ(server.out(), greetings(seq)) << what;
  }
  expect_silent_stop(server);
}

TEST(RpcTransport, UnservableMethodsGetErrorRepliesAndTheConnectionStays) {
  // The expected errors follow from splitting the name at its last dot. "a.Function.Ping" gives
  // the service "a.Function", which is unknown, while "Function." gives the known service with an
  // empty method name. A name with no dot is ill-formed. Matching is case-sensitive, hence
  // "function.Ping" and "Function.ping".
  struct Case {
    std::string method;
    std::string error;
  } cases[] = {
      {"Function.Nope", "rpc: can't find method Function.Nope"},
      {"Function.", "rpc: can't find method Function."},
      {"Function.ping", "rpc: can't find method Function.ping"},
      {"Ping", "rpc: service/method request ill-formed: Ping"},
      {"", "rpc: service/method request ill-formed: "},
      {"Other.Ping", "rpc: can't find service Other.Ping"},
      {"function.Ping", "rpc: can't find service function.Ping"},
      {"a.Function.Ping", "rpc: can't find service a.Function.Ping"},
      {"Function.Invoke.x", "rpc: can't find service Function.Invoke.x"},
      {".Invoke", "rpc: can't find service .Invoke"},
  };
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  // The argument is a full request, so a server that did not discard it would misread the Ping.
  const InvocationRequest argument = request_with("{\"key\":\"value\"}");
  // Each case uses two numbers, one for the bad call and one for the Ping after it: 101 and 102,
  // then 103 and 104, and so on.
  std::uint64_t seq = 100;
  for (const Case& c : cases) {
    ASSERT_TRUE(
        client->send_call(c.method, ++seq, function_service::kInvocationRequestRecord, &argument))
        << c.method;
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << c.method;
    // The requested name comes back unchanged even when it names nothing, including the empty one.
    EXPECT_EQ(reply.header.service_method, c.method);
    EXPECT_EQ(reply.header.seq, seq) << c.method;
    EXPECT_EQ(reply.header.error, c.error);

    // The Ping goes over the same connection, so it is understood only if the server stopped
    // reading exactly at the end of the refused call. reply still holds the previous error here,
    // which read_reply has to replace for the check below to pass.
    ASSERT_TRUE(client->send_ping(++seq)) << c.method;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "ping after " << c.method;
    EXPECT_EQ(reply.header.seq, seq);
    EXPECT_EQ(reply.header.error, "") << "ping after " << c.method;
  }
  EXPECT_EQ(server.out(), "");
  expect_silent_stop(server);
}

TEST(RpcTransport, BackToBackInvokesAreEachAnsweredUnderTheirSeq) {
  constexpr std::uint64_t kCalls = 20;
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::string calls;
  const InvocationRequest request = request_with("{}");
  for (std::uint64_t seq = 1; seq <= kCalls; ++seq) {
    // encode_call appends to calls, so the string grows to hold all 20 requests in order. The
    // numbers run from 1000 to 20000, which keeps them distinct from the position of a call in the
    // stream.
    client->encode_call("Function.Invoke", seq * 1000, function_service::kInvocationRequestRecord,
                        &request, calls);
  }
  // Everything is sent before the first reply is read, so the server may have many calls at hand
  // at once.
  ASSERT_TRUE(client->send_raw(calls));
  // A set is used because replies may come in another order than the calls. Exactly kCalls replies
  // are read, so a duplicate would leave the set short of one sent number and the comparison below
  // would fail.
  std::set<std::uint64_t> answered;
  for (std::uint64_t i = 0; i < kCalls; ++i) {
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "reply " << i;
    expect_null_result(reply, "seq " + std::to_string(reply.header.seq));
    answered.insert(reply.header.seq);
  }
  std::set<std::uint64_t> sent;
  for (std::uint64_t seq = 1; seq <= kCalls; ++seq) sent.insert(seq * 1000);
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(server.out(), greetings(kCalls));
  expect_silent_stop(server);
}

TEST(RpcTransport, RejectedClientContextTravelsAsAFunctionError) {
  // The second context lacks its last brace and also has a number where a string belongs; the
  // syntax error is the one reported. The third is the same text with the brace restored, so it
  // parses and fails on the type of "a" instead.
  struct Case {
    std::string client_context;
    std::string type;
  } cases[] = {
      {"not json", "SyntaxError"},
      {"{\"env\":{\"a\":1}", "SyntaxError"},
      {"{\"env\":{\"a\":1}}", "UnmarshalTypeError"},
  };
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(client->send_invoke(++seq, request_with("{}", c.client_context)));
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << c.client_context;
    // As a remote call this one succeeded, so the header has no error. The failure is carried in
    // the response, next to an empty payload.
    EXPECT_EQ(reply.header.error, "") << c.client_context;
    EXPECT_EQ(reply.response.payload, "") << c.client_context;
    // This must stop the test on null, because the lines after it dereference the pointer.
    ASSERT_NE(reply.response.error, nullptr) << c.client_context;
    EXPECT_EQ(reply.response.error->type, c.type) << c.client_context;
    EXPECT_NE(reply.response.error->message, "") << c.client_context;
    // A rejected context is the fault of one request, so the reply must not announce that the
    // process is to exit.
    EXPECT_FALSE(reply.response.error->should_exit) << c.client_context;
  }
  // No handler ran, and the server still serves.
  EXPECT_EQ(server.out(), "");
  ASSERT_TRUE(client->send_invoke(++seq, request_with("{}")));
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  expect_null_result(reply, "valid invoke after");
  // One greeting in total shows that the three rejected calls added none, even late.
  EXPECT_EQ(server.out(), greetings(1));
  expect_silent_stop(server);
}

// Argument records that do not fit the method's argument.
struct Unrelated {
  std::int64_t count = 0;
  std::string name;
};
// The quoted names are what goes on the wire. Neither is a field of the Invoke argument, so the
// decoder finds nothing it can fill in.
constexpr RecordField kUnrelatedFields[] = {
    function_service::plain_field<&Unrelated::count>("Count"),
    function_service::text_field<&Unrelated::name>("Name"),
};
// constinit makes the record ready before any code runs, so its use cannot depend on
// initialization order.
constinit const RecordType kUnrelatedRecord{"Unrelated", kUnrelatedFields};

struct NumericPayload {
  std::int64_t payload = 0;
};
constexpr RecordField kNumericPayloadFields[] = {
    function_service::plain_field<&NumericPayload::payload>("Payload"),
};
// It carries the record name InvocationRequest and a field named Payload, which leaves the integer
// type of that field as the mismatch to detect.
constinit const RecordType kNumericPayloadRecord{"InvocationRequest", kNumericPayloadFields};

// Payload as text rather than a byte string: the same bytes on the wire, another type.
struct TextPayload {
  std::string payload;
};
constexpr RecordField kTextPayloadFields[] = {
    function_service::text_field<&TextPayload::payload>("Payload"),
};
constinit const RecordType kTextPayloadRecord{"InvocationRequest", kTextPayloadFields};

TEST(RpcTransport, UndecodableArgumentGetsTheDecoderErrorAndTheNextCallIsServed) {
  const Unrelated unrelated{3, "x"};
  const NumericPayload numeric{42};
  const TextPayload text{"{}"};
  // argument must point to an object of the struct that type describes. The void pointer hides a
  // wrong pairing from the compiler, and the encoder would then read the object as something else.
  struct Case {
    const char* what;
    const RecordType* type;
    const void* argument;
  } cases[] = {
      {"no field in common", &kUnrelatedRecord, &unrelated},
      {"payload of the wrong type", &kNumericPayloadRecord, &numeric},
      {"payload as text", &kTextPayloadRecord, &text},
  };
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    // Refused calls get the odd numbers 1, 3 and 5; the valid ones that follow get 2, 4 and 6.
    ASSERT_TRUE(client->send_call("Function.Invoke", ++seq, *c.type, c.argument)) << c.what;
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << c.what;
    EXPECT_EQ(reply.header.seq, seq) << c.what;
    // Just the presence of an error is required; its wording is left open.
    EXPECT_NE(reply.header.error, "") << c.what;

    ASSERT_TRUE(client->send_invoke(++seq, request_with("{}"))) << c.what;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << c.what;
    EXPECT_EQ(reply.header.seq, seq) << c.what;
    expect_null_result(reply, std::string("invoke after ") + c.what);
  }
  // There are three cases with one valid invoke each, so three greetings are due. A refused call
  // that reached the handler would make it more.
  EXPECT_EQ(server.out(), greetings(std::size(cases)));
  expect_silent_stop(server);
}

// Ping's argument has no fields, so any record will do for it.
TEST(RpcTransport, PingAcceptsAnyArgumentRecord) {
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  const Unrelated unrelated{3, "x"};
  // This is the same record that Invoke refuses in the test above; here it has to be accepted and
  // its fields ignored.
  ASSERT_TRUE(client->send_call("Function.Ping", 1, kUnrelatedRecord, &unrelated));
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.error, "");
  expect_silent_stop(server);
}

TEST(RpcTransport, StreamEndingInsideTheArgumentStillGetsAReplyThenCloses) {
  Server server;
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  std::string call;
  const InvocationRequest request = request_with("{\"a\":1}");
  client->encode_call("Function.Invoke", 5, function_service::kInvocationRequestRecord, &request,
                      call);
  // The argument is encoded after the header, so the ten bytes cut off belong to the argument. The
  // header arrives whole, which is how the server can still answer under seq 5.
  call.resize(call.size() - 10);
  // Closing just the sending half afterwards tells the server that no more bytes will come, while
  // the reply can still be received.
  ASSERT_TRUE(client->send_raw(call));
  ::shutdown(client->fd(), SHUT_WR);
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.seq, 5u);
  EXPECT_NE(reply.header.error, "");
  // With the stream ended there is no next call to find, so one reply is followed by the close.
  EXPECT_TRUE(client->closed_without_reply());
  EXPECT_EQ(server.out(), "");
  expect_silent_stop(server);
}

TEST(RpcTransport, GarbageStreamIsClosedWithoutReplyAndOthersKeepWorking) {
  // In the first entry the leading 'G' has the value 71, and far more than 71 bytes follow it. If
  // fewer followed, the server would rightly keep waiting for the rest and the test would hang.
  // The other two give explicit lengths so that a zero byte does not cut them short.
  const std::string garbage[] = {
      // Longer than the message length its first byte claims, so the server has it all.
      "GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: " + std::string(100, 'a') + "\r\n\r\n",
      std::string("\xf8\xff\xff\xff\xff\xff\xff\xff\xff", 9),  // a length past any limit
      std::string("\x03\x82\x01\x00", 4),                      // a value of a type never described
  };
  Server server;
  // This connection is opened before the bad ones and used after each of them, so damage to state
  // shared between connections would show.
  auto healthy = server.connect();
  ASSERT_NE(healthy, nullptr);
  std::uint64_t seq = 0;
  for (const std::string& bytes : garbage) {
    auto bad = server.connect();
    ASSERT_NE(bad, nullptr);
    ASSERT_TRUE(bad->send_raw(bytes));
    EXPECT_TRUE(bad->closed_without_reply()) << bytes;

    ASSERT_TRUE(healthy->send_ping(++seq));
    RpcReply reply;
    ASSERT_TRUE(healthy->read_reply(&reply).ok()) << bytes;
    EXPECT_EQ(reply.header.error, "");
  }
  expect_silent_stop(server);
}

TEST(RpcTransport, ListenFailureLogsOneLineAndExits1) {
  // Hold a port so the server cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port; getsockname below reads back
  // which one.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket keeps the port busy even for a server that sets SO_REUSEADDR. The holder
  // has to stay open until the last case has run.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string held = std::to_string(ntohs(addr.sin_port));

  // Text made of digits is taken as a number and must fit in 16 bits, so 65536 is the first
  // invalid one; the 20-digit value would not fit in 64 bits either. Other text is looked up as a
  // service name, including " 80" with its space and "-1" with its sign.
  struct Case {
    std::string port;
    std::string message;
  } cases[] = {
      {held, "listen tcp 127.0.0.1:" + held + ": bind: address already in use"},
      {"no-such-service", "listen tcp: lookup port no-such-service: unknown port"},
      {"65536", "listen tcp: address localhost:65536: invalid port"},
      {"70000", "listen tcp: address localhost:70000: invalid port"},
      {"99999999999999999999", "listen tcp: address localhost:99999999999999999999: invalid port"},
      {" 80", "listen tcp: lookup port  80: unknown port"},
      {"-1", "listen tcp: lookup port -1: unknown port"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    // The Runtime API is never tried once the RPC transport was chosen.
    options.env = {{"_LAMBDA_SERVER_PORT", c.port}, {"AWS_LAMBDA_RUNTIME_API", "127.0.0.1:1"}};
    // run_process returns when the server has ended, so each case also shows that it exits by
    // itself instead of retrying.
    ProcessResult result = test_support::run_process(options);
    EXPECT_EQ(result.exit_status, 1) << c.port;
    EXPECT_EQ(result.out, "") << c.port;
    EXPECT_TRUE(are_log_lines(result.err, {c.message})) << c.port << ": " << result.err;
  }
  ::close(holder);
}

TEST(RpcTransport, PortMayBeAServiceName) {
  // "http" is port 80 in the services database; binding it needs privilege and a free port.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;  // as the server does, so an earlier run's TIME_WAIT does not count as busy
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind alone answers the question. The probe does not listen and is closed before the server
  // starts, so it does not hold the port itself.
  const bool bindable = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (!bindable) GTEST_SKIP() << "port 80 cannot be bound here";

  ProcessOptions options;
  options.env = {{"_LAMBDA_SERVER_PORT", "http"}};
  // Server is not used here because its constructor would overwrite the service name with a port
  // number.
  Process process(options);
  auto client = RpcClient::connect(80);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send_ping(1));
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.error, "");
  EXPECT_EQ(process.kill().err, "");
}

// Listening on localhost needs no name service: the function serves from a root that has
// neither /etc nor a C library.
TEST(RpcTransport, ServesFromAnEmptyRoot) {
  // root is declared before the process so that it is destroyed after it; the process runs inside
  // this directory.
  test_support::EmptyRoot root;
  // unavailable() returns the reason such a root cannot be set up, or an empty string when it can.
  if (!root.unavailable().empty()) GTEST_SKIP() << root.unavailable();
  const int port = free_port();
  ProcessOptions options = root.options({{"_LAMBDA_SERVER_PORT", std::to_string(port)}});
  Process process(options);
  auto client = RpcClient::connect(port);
  // The streamed message is evaluated only when the assertion fails, so the process is not killed
  // on the normal path.
  ASSERT_NE(client, nullptr) << process.kill().err;
  ASSERT_TRUE(client->send_invoke(1, request_with("{}")));
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  expect_null_result(reply, "invoke");
  EXPECT_EQ(process.read_stdout_now(), kGreeting);
  expect_silent_stop_of(process);
}

TEST(RpcTransport, WinsOverTheRuntimeApi) {
  // Both ways of receiving invocations are configured at once. The silent stop at the end also
  // shows that no failed attempt on the other address was logged.
  Server server(std::map<std::string, std::string>{{"AWS_LAMBDA_RUNTIME_API", "127.0.0.1:1"}});
  auto client = server.connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send_invoke(1, request_with("{}")));
  RpcReply reply;
  ASSERT_TRUE(client->read_reply(&reply).ok());
  expect_null_result(reply, "invoke");
  expect_silent_stop(server);
}

// Several connections, each with many calls in flight at once, replies read concurrently: each
// reply must arrive whole and exactly once.
TEST(RpcTransport, OverlappingCallsOnSeveralConnections) {
  // With 25 rounds of two calls, each connection carries 50 calls. The eight together make 400
  // calls, of which 200 run the handler.
  constexpr int kConnections = 8;
  constexpr std::uint64_t kRounds = 25;  // an Invoke and a Ping each
  Server server;
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(server.connect());
    // The fatal assertions sit before any thread starts. Returning from the test with an unjoined
    // std::thread would terminate the whole test program.
    ASSERT_NE(clients.back(), nullptr);
  }
  // Each thread writes just its own element and the vector is not resized, so no lock is needed.
  // The main thread reads the results after joining. Failures are kept as text because a fatal
  // assertion inside the lambda would leave just the lambda.
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  const std::string payload(5000, 'p');
  for (int i = 0; i < kConnections; ++i) {
    // i is captured by value because the loop changes it while threads run. The rest can be
    // captured by reference, since every thread is joined before those variables go away.
    threads.emplace_back([&, i] {
      RpcClient& client = *clients[i];
      const InvocationRequest request = request_with(payload);
      const function_service::PingArgs ping;
      std::string calls;
      for (std::uint64_t r = 0; r < kRounds; ++r) {
        // Even numbers are Invokes and odd ones Pings: round 3 uses 6 and 7. The reader recovers
        // the method from the number alone, whatever order replies take.
        client.encode_call("Function.Invoke", 2 * r, function_service::kInvocationRequestRecord,
                           &request, calls);
        client.encode_call("Function.Ping", 2 * r + 1, function_service::kPingArgsRecord, &ping,
                           calls);
      }
      if (!client.send_raw(calls)) {
        failures[i] = "send failed";
        return;
      }
      std::set<std::uint64_t> seen;
      for (std::uint64_t n = 0; n < 2 * kRounds; ++n) {
        RpcReply reply;
        if (auto s = client.read_reply(&reply); !s.ok()) {
          failures[i] = s.message();
          return;
        }
        const bool invoke = reply.header.seq % 2 == 0;
        const char* method = invoke ? "Function.Invoke" : "Function.Ping";
        // insert reports false in second for a number already present, which is how a reply
        // delivered twice is caught. A Ping has no payload to compare.
        if (reply.header.service_method != method || !reply.header.error.empty() ||
            (invoke && reply.response.payload != "null") || !seen.insert(reply.header.seq).second) {
          failures[i] = "bad reply for seq " + std::to_string(reply.header.seq);
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(failures[i], "") << "connection " << i;
  // The total matches only if output from handlers on different connections is neither lost nor
  // interleaved inside a greeting.
  EXPECT_EQ(server.out(), greetings(kConnections * kRounds));
  expect_silent_stop(server);
}

TEST(RpcTransport, PeerVanishingWithCallsInFlightDoesNotHurtTheServer) {
  Server server;
  for (bool reset : {false, true}) {
    auto doomed = server.connect();
    ASSERT_NE(doomed, nullptr);
    std::string calls;
    const InvocationRequest request = request_with("{}");
    // None of the 50 replies is read, so the server is likely to be writing to a connection that
    // is gone. Such a write can raise SIGPIPE, whose default action would end the process.
    for (std::uint64_t seq = 1; seq <= 50; ++seq) {
      doomed->encode_call("Function.Invoke", seq, function_service::kInvocationRequestRecord,
                          &request, calls);
    }
    ASSERT_TRUE(doomed->send_raw(calls));
    // The two resets differ: the arrow calls the client's own reset, the dot on the next statement
    // destroys the client.
    if (reset) doomed->reset();
    doomed.reset();

    // Only a new connection can tell whether the process survived and still accepts.
    auto client = server.connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send_ping(1));
    RpcReply reply;
    ASSERT_TRUE(client->read_reply(&reply).ok()) << "after a peer vanished, reset " << reset;
    EXPECT_EQ(reply.header.error, "");
  }
  expect_silent_stop(server);
}

// The descriptors a process has open with numbers below `limit` (it may have inherited some
// above).
std::size_t open_descriptors_below(int pid, int limit) {
  std::size_t n = 0;
  // Linux shows one entry here per open descriptor, named by its number. The iterator throws if
  // the process is gone.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    if (std::stoi(entry.path().filename().string()) < limit) ++n;
  }
  return n;
}

// Shuts down the listening socket of process `pid` through a duplicate of it, so that its
// pending and every later accept fail with "invalid argument".
bool break_listener(int pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool done = false;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int target = std::stoi(entry.path().filename().string());
    // The duplicate refers to the same open socket as the server's descriptor, so shutting it down
    // affects the server, while closing it does not.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    // A descriptor may have been closed since it was listed, or may not be ours to copy; the
    // search goes on with the next.
    if (fd < 0) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // getsockopt fails on anything that is not a socket, and SO_ACCEPTCONN is zero for connected
    // ones. The client's connection is therefore left intact.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
      done = ::shutdown(fd, SHUT_RDWR) == 0;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return done;
}

// Any accept failure but running out of resources ends serving: two log lines, exit status 1.
TEST(RpcTransport, AcceptFailureLogsTwoLinesAndExits1) {
  const int port = free_port();
  ProcessOptions options;
  options.env = {{"_LAMBDA_SERVER_PORT", std::to_string(port)}};
  Process process(options);
  // A successful connection proves that the server is listening, so break_listener has a socket to
  // find.
  auto client = RpcClient::connect(port);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(break_listener(process.pid()));
  // The process has to end by itself here, so the test waits for it instead of killing it. The
  // client is still connected and must not hold up the exit.
  ProcessResult result = process.wait();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(are_log_lines(result.err, {"rpc.Serve: accept:accept tcp 127.0.0.1:" +
                                             std::to_string(port) + ": accept4: invalid argument",
                                         "accept should not have returned"}))
      << result.err;
}

// Out of descriptors, accepting pauses (one log line) while open connections are served, and
// resumes once a descriptor is free again.
TEST(RpcTransport, RunningOutOfDescriptorsIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker probes memory through a pipe it cannot open then, and
  // reports every virtual call as one on an invalid object.
  GTEST_SKIP() << "no descriptor to spare for the sanitizer's own checks";
#endif
  constexpr int kLimit = 16;
  const int port = free_port();
  ProcessOptions options;
  options.path = "/bin/sh";
  // The limit set in the shell survives exec, and exec keeps the process id, so process.pid()
  // refers to the bootstrap. Passing the path through the environment avoids quoting it in the
  // script.
  options.args = {"-c", "ulimit -n " + std::to_string(kLimit) + " && exec \"$BOOTSTRAP\""};
  options.env = {{"BOOTSTRAP", BOOTSTRAP_PATH}, {"_LAMBDA_SERVER_PORT", std::to_string(port)}};
  Process process(options);
  std::vector<std::unique_ptr<RpcClient>> clients;
  RpcReply reply;
  // The Ping is sent but its reply is not read, so the helper does not block on a connection the
  // server has not accepted yet.
  auto connect_and_ping = [&] {
    auto client = RpcClient::connect(port);
    return client != nullptr && client->send_ping(1) ? std::move(client) : nullptr;
  };
  // Each round adds a connection and reads its reply, which proves the server has accepted it
  // before descriptors are counted. The loop ends when all 16 numbers below the limit are taken.
  do {
    clients.push_back(connect_and_ping());
    ASSERT_NE(clients.back(), nullptr);
    ASSERT_TRUE(clients.back()->read_reply(&reply).ok()) << clients.size();
  } while (open_descriptors_below(process.pid(), kLimit) < kLimit);
  // The first client must keep working while the last is dropped later, so they have to be
  // different ones.
  ASSERT_GE(clients.size(), 2u);

  // Waits unaccepted while the process has no descriptor to spare.
  auto waiting = connect_and_ping();
  ASSERT_NE(waiting, nullptr);
  ASSERT_TRUE(clients.front()->send_invoke(2, request_with("{}")));
  ASSERT_TRUE(clients.front()->read_reply(&reply).ok());
  expect_null_result(reply, "an open connection meanwhile");

  // Destroying this client ends its connection, which lets the server free a descriptor and accept
  // the one waiting. The reply read next answers the Ping sent earlier.
  clients.back().reset();
  ASSERT_TRUE(waiting->read_reply(&reply).ok());
  EXPECT_EQ(reply.header.error, "");
  ASSERT_TRUE(waiting->send_invoke(3, request_with("{}")));
  ASSERT_TRUE(waiting->read_reply(&reply).ok());
  expect_null_result(reply, "the connection that waited");

  ProcessResult result = process.kill();
  // One line is expected for the whole pause, even though accepting may have been tried several
  // times.
  EXPECT_TRUE(
      are_log_lines(result.err, {"rpc: accept: accept tcp 127.0.0.1:" + std::to_string(port) +
                                 ": accept4: too many open files; accepting again "
                                 "shortly"}))
      << result.err;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory needs far more address space
#else
constexpr bool kSanitized = false;
#endif

// The bootstrap under an address-space limit of `mib` MiB.
ProcessOptions with_address_space(int mib, int port) {
  ProcessOptions options;
  options.path = "/bin/sh";
  options.args = {"-c", "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$BOOTSTRAP\""};
  options.env = {{"BOOTSTRAP", BOOTSTRAP_PATH}, {"_LAMBDA_SERVER_PORT", std::to_string(port)}};
  return options;
}

// Returns the raw bytes of one complete call, header first and then the argument. They come from a
// fresh encoder, so the same string can open several new connections.
std::string ping_with_argument_of(std::size_t bytes) {
  // ResponseHeader serves merely as a struct with a string in it; its error member goes on the
  // wire under the name Filler. The array is static so that the constexpr record can refer to it.
  static constexpr RecordField kFields[] = {
      function_service::text_field<&function_service::ResponseHeader::error>("Filler"),
  };
  static constexpr RecordType kFiller{"Filler", kFields};
  function_service::ResponseHeader filler;
  filler.error.assign(bytes, 'f');
  std::string out;
  function_service::RecordEncoder encoder;
  function_service::RequestHeader header{"Function.Ping", 1};
  encoder.encode(function_service::kRequestHeaderRecord, &header, out);
  encoder.encode(kFiller, &filler, out);
  return out;
}

// A message that cannot be held costs only the connection it came on: that one is closed (after
// an error reply, when one can still be written); the process and the other connections go on,
// and nothing is logged.
TEST(RpcTransport, MemoryRunningOutWhileReadingCostsOnlyThatConnection) {
  if (kSanitized) GTEST_SKIP() << "address-space limits and sanitizers do not mix";
  const int port = free_port();
  Process process(with_address_space(96, port));
  auto other = RpcClient::connect(port);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->send_ping(1));
  RpcReply reply;
  ASSERT_TRUE(other->read_reply(&reply).ok());

  // The payload is 60 MiB against a limit of 96 MiB for the whole process. The result of sending
  // is ignored because the server may close the connection before taking it all.
  auto greedy = RpcClient::connect(port);
  ASSERT_NE(greedy, nullptr);
  (void)greedy->send_invoke(1, request_with(std::string(60 << 20, 'p')));
  // An error reply may still come, when there is memory left to write it; then the close.
  RpcReply refused;
  // Both outcomes are accepted, but a reply that does come must carry this exact error.
  if (greedy->read_reply(&refused).ok()) {
    EXPECT_EQ(refused.header.error, "rpc: decoding: out of memory");
  }
  EXPECT_TRUE(greedy->closed_without_reply());

  ASSERT_TRUE(other->send_invoke(2, request_with("{}")));
  ASSERT_TRUE(other->read_reply(&reply).ok());
  expect_null_result(reply, "the other connection");
  // Accepting has to work as well, not just the connection that was already open.
  auto fresh = RpcClient::connect(port);
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(fresh->send_ping(3));
  ASSERT_TRUE(fresh->read_reply(&reply).ok());
  expect_silent_stop_of(process);
}

// A connection gives back the memory of a large message once it is read: an idle peer that
// sent one leaves room for another peer's.
TEST(RpcTransport, LargeMessageDoesNotPinItsMemoryOnAnIdleConnection) {
  if (kSanitized) GTEST_SKIP() << "address-space limits and sanitizers do not mix";
  const int port = free_port();
  // One such message fits in the limit while being read, two do not.
  Process process(with_address_space(64, port));
  // The argument is 20 MiB, or 20971520 filler bytes, encoded once and sent by both peers.
  const std::string call = ping_with_argument_of(20 << 20);
  // Keeping the clients here holds their connections open. If the first were destroyed after its
  // round, its memory would be freed by the close and the test would prove nothing.
  std::vector<std::unique_ptr<RpcClient>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(RpcClient::connect(port));
    ASSERT_NE(idle.back(), nullptr);
    ASSERT_TRUE(idle.back()->send_raw(call)) << "peer " << i;
    RpcReply reply;
    // The reply shows that the whole message was read and accepted. The second peer gets one only
    // if the first message's memory was released while its connection stayed open.
    ASSERT_TRUE(idle.back()->read_reply(&reply).ok()) << "peer " << i;
    EXPECT_EQ(reply.header.error, "") << "peer " << i;
  }
  expect_silent_stop_of(process);
}

}  // namespace
