// The HTTP API and SQS batch examples run through local_invoke, fed its event templates and
// inline payloads as a developer would, over both transports.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;

// Runs the tool to its end and returns its output and exit status; callers check the status
// themselves, since several of them expect a failure.
ProcessResult run_tool(std::vector<std::string> args) {
  ProcessOptions options;
  options.path = LOCAL_INVOKE_PATH;
  options.args = std::move(args);
  options.env = {{"PATH", "/usr/bin:/bin"}};
  // Bounds a run that hangs, so that it cannot block the whole test program.
  options.timeout = std::chrono::seconds(60);
  return test_support::run_process(options);
}

// The results of a --json run, one per invocation.
std::vector<boost::json::value> results(const ProcessResult& run) {
  // Records without a "result" member are skipped, so a failed invocation leaves no gap: the list
  // can be shorter than the number of events, and later results move up.
  std::vector<boost::json::value> out;
  std::size_t at = 0;
  while (at < run.out.size()) {
    std::size_t end = run.out.find('\n', at);
    // A last line without a newline still counts. Setting end to the size makes the next start lie
    // past the end, which stops the loop.
    if (end == std::string::npos) end = run.out.size();
    // Throws on a line that is not JSON, which fails the calling test.
    boost::json::value line = boost::json::parse(run.out.substr(at, end - at));
    if (line.as_object().contains("result")) out.push_back(line.at("result"));
    at = end + 1;
  }
  return out;
}

// An HTTP API request for `method` and `path`, as local_invoke's template, edited.
std::string request(const std::string& method, const std::string& path, const std::string& body) {
  ProcessResult printed = run_tool({"--event-template", "http-api"});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(printed.exit_status, 0) << printed.err;
  boost::json::value event = boost::json::parse(printed.out);
  // at() throws if the template lacks the member, so a changed template fails here instead of
  // silently gaining a new member. The two query members below use operator[], which adds them
  // when they are absent.
  event.at("rawPath") = path;
  event.at("requestContext").at("http").at("method") = method;
  event.at("body") = body;
  event.as_object()["rawQueryString"] = "id=7";
  event.as_object()["queryStringParameters"] = {{"id", "7"}};
  return boost::json::serialize(event);
}

// Each event is built once, by a separate run of the tool, and then sent over both transports. The
// answers must be the same for both.
TEST(EventExamples, HttpApiRoutesJsonAndBinary) {
  const struct {
    const char* name;
    std::string event;
    const char* answer;
  } cases[] = {
      {"get", request("GET", "/orders", ""),
       R"({"statusCode":200,"headers":{"content-type":"application/json"},"cookies":[],)"
       R"("body":"{\"id\":\"7\"}","isBase64Encoded":false})"},
      {"post", request("POST", "/orders", R"({"item":"tea"})"),
       R"({"statusCode":201,"headers":{"content-type":"application/json"},)"
       R"("cookies":["last-order=1; Path=/"],"body":"{\"item\":\"tea\",\"status\":\"placed\"}",)"
       R"("isBase64Encoded":false})"},
      {"bad post", request("POST", "/orders", "tea"),
       R"({"statusCode":400,"headers":{"content-type":"application/json"},"cookies":[],)"
       R"("body":"{\"error\":\"the body names no item\"}","isBase64Encoded":false})"},
      {"binary", request("GET", "/pixel", ""),
       R"({"statusCode":200,"headers":{"content-type":"image/gif"},"cookies":[],)"
       R"("body":"R0lGODlhAQABAAAAAA==","isBase64Encoded":true})"},
      {"unknown", request("DELETE", "/x", ""),
       R"({"statusCode":404,"headers":{"content-type":"application/json"},"cookies":[],)"
       R"("body":"{\"error\":\"no route for /x\"}","isBase64Encoded":false})"},
  };
  // The empty string stands for the default transport, the Runtime API.
  for (const char* mode : {"", "--rpc"}) {
    std::vector<std::string> args = {"--json"};
    // The empty mode must not be pushed, as it would reach the tool as an empty argument.
    if (*mode != '\0') args.push_back(mode);
    for (const auto& c : cases) args.insert(args.end(), {"--payload", c.event});
    args.push_back(HTTP_API_EXAMPLE_PATH);
    ProcessResult run = run_tool(args);
    SCOPED_TRACE(std::string("mode ") + mode + ": " + run.err);
    // The 400 and 404 answers are ordinary results of the function, so they do not make the run
    // fail.
    EXPECT_EQ(run.exit_status, 0);
    std::vector<boost::json::value> answers = results(run);
    // Fatal, because the loop below pairs answers with cases by index and would read past the end
    // of cases if there were more.
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i], boost::json::parse(cases[i].answer)) << cases[i].name;
    }
  }
}

// Sends three events in command line order: the printed sample, a batch with one good and one bad
// message, and an event whose record has no messageId.
TEST(EventExamples, SqsBatchReportsTheFailedMessages) {
  // The documented sample's bodies are not orders: both fail.
  ProcessResult run = run_tool(
      {"--json", "--event-template", "sqs", "--payload",
       R"({"Records":[{"messageId":"ok","body":"{\"n\":1}"},{"messageId":"bad","body":"x"}]})",
       "--payload", R"({"Records":[{"body":"no id"}]})", SQS_BATCH_EXAMPLE_PATH});
  SCOPED_TRACE(run.err);
  EXPECT_EQ(run.exit_status, 1);  // the last event is refused
  std::vector<boost::json::value> answers = results(run);
  // Three events but two answers: the refused event gives an error record, which results() leaves
  // out.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], boost::json::parse(R"({"batchItemFailures":[
      {"itemIdentifier":"059f36b4-87a3-44ab-83d2-661975830a7d"},
      {"itemIdentifier":"2e1424d4-f796-459a-8184-9c92662be6da"}]})"));
  // The body {"n":1} is accepted and "x" is not JSON, so just the second message is reported as
  // failed and the first is not delivered again.
  EXPECT_EQ(answers[1], boost::json::parse(R"({"batchItemFailures":[{"itemIdentifier":"bad"}]})"));
  // The message gives the position of the bad record, here index 0, and shows up in the tool's
  // standard output, not on its error stream.
  EXPECT_NE(run.out.find("the event is not an SQS event: Records[0].messageId is missing"),
            std::string::npos)
      << run.out;
}

TEST(EventExamples, TemplatesListedPrintedAndRefused) {
  ProcessResult list = run_tool({"--list-event-templates"});
  EXPECT_EQ(list.exit_status, 0);
  for (const char* name : {"http-api", "function-url", "rest-api", "alb", "sqs", "sns", "s3",
                           "eventbridge", "scheduled", "dynamodb", "kinesis"}) {
    // The trailing space stops a longer name that merely begins with this one from counting as a
    // match.
    EXPECT_NE(list.out.find(std::string(name) + " "), std::string::npos) << name;
  }
  // Uses the form with an equals sign, where the other calls pass the name as a separate argument;
  // both have to work.
  ProcessResult printed = run_tool({"--event-template=scheduled"});
  EXPECT_EQ(printed.exit_status, 0);
  EXPECT_EQ(boost::json::parse(printed.out).at("detail-type"), "Scheduled Event");
  ProcessResult unknown = run_tool({"--event-template", "nope"});
  // Status 2 marks a refused command line, as opposed to status 1 for a run in which an invocation
  // failed.
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("no event template is called nope"), std::string::npos);
  // Serving does not go together with a payload given on the command line, and the tool ends with
  // status 2 instead of starting to serve.
  ProcessResult serve = run_tool({"--serve", "0", "--payload", "{}", HTTP_API_EXAMPLE_PATH});
  EXPECT_EQ(serve.exit_status, 2);
}

}  // namespace
