// scripts/deploy.sh against a stand-in `aws` on PATH that records every call and answers as the
// AWS CLI v2 does: the calls made for a new function, an existing one, a role not yet usable, an
// invocation that fails, clean-up, and bad usage.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using Call = std::vector<std::string>;

const std::string kScript = std::string(SOURCE_DIR) + "/scripts/deploy.sh";

// Records its arguments one call a line, separated by 0x1f; FAKE_ROLE and FAKE_FUNCTION say what
// exists already, FAKE_ROLE_LATE refuses the first create-function as a new role is refused.
// clang-format off
constexpr char kFakeAws[] = R"sh(#!/bin/sh
sep=''
for a in "$@"; do printf '%s%s' "$sep" "$a"; sep=$(printf '\037'); done >> "$FAKE_LOG"
printf '\n' >> "$FAKE_LOG"
case "$1 $2" in
  "sts get-caller-identity") echo 123456789012 ;;
  "iam get-role") [ -n "$FAKE_ROLE" ] || { echo 'An error occurred (NoSuchEntity)' >&2; exit 254; } ;;
  "lambda get-function") [ -n "$FAKE_FUNCTION" ] || { echo 'An error occurred (ResourceNotFoundException)' >&2; exit 254; } ;;
  "lambda create-function")
    if [ -n "$FAKE_ROLE_LATE" ] && [ ! -e "$FAKE_LOG.refused" ]; then
      : > "$FAKE_LOG.refused"
      echo 'An error occurred (InvalidParameterValueException) when calling the CreateFunction operation: The role defined for the function cannot be assumed by Lambda.' >&2
      exit 254
    fi
    echo '{"State": "Pending"}' ;;
  "lambda invoke")
    for out in "$@"; do :; done
    printf '%s' "${FAKE_RESULT:-null}" > "$out"
    log=$(printf 'START RequestId: 1\nHello world!\nEND RequestId: 1\n' | base64 -w0)
    printf '%s\t%s\n' "$log" "${FAKE_FUNCTION_ERROR:-None}" ;;
esac
)sh";
// clang-format on

class DeployScript : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/deploy_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/aws") << kFakeAws;
    chmod((dir_ + "/aws").c_str(), 0755);
    std::ofstream(dir_ + "/my function.zip") << "PK";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.path = "/bin/bash";
    options.args = {kScript};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    options.env["PATH"] = dir_ + ":/usr/bin:/bin";
    options.env["FAKE_LOG"] = dir_ + "/calls";
    options.env["DEPLOY_RETRY_SECONDS"] = "0";
    return test_support::run_process(options);
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) {
      Call call;
      std::stringstream fields(line);
      for (std::string arg; std::getline(fields, arg, '\x1f');) call.push_back(arg);
      out.push_back(call);
    }
    return out;
  }

  std::string zip() const { return dir_ + "/my function.zip"; }

  std::string dir_;
};

// `expected` holds "*" where any one argument will do.
void expect_calls(const std::vector<Call>& got, const std::vector<Call>& expected) {
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), expected[i].size()) << ::testing::PrintToString(got[i]);
    for (std::size_t j = 0; j < got[i].size(); ++j) {
      if (expected[i][j] != "*") {
        EXPECT_EQ(got[i][j], expected[i][j]) << "call " << i;
      }
    }
  }
}

const Call kInvoke = {"lambda",
                      "invoke",
                      "--function-name",
                      "hello-world",
                      "--cli-binary-format",
                      "raw-in-base64-out",
                      "--payload",
                      "{}",
                      "--log-type",
                      "Tail",
                      "--query",
                      "[LogResult, FunctionError]",
                      "--output",
                      "text",
                      "*"};

TEST_F(DeployScript, NewFunctionGetsItsRoleIsCreatedWaitedForAndInvoked) {
  const ProcessResult result = run({"--zip", zip()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::vector<Call> got = calls();
  const std::string policy = "arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole";
  expect_calls(got, {{"iam", "get-role", "--role-name", "hello-world-role"},
                     {"iam", "create-role", "--role-name", "hello-world-role",
                      "--assume-role-policy-document", "*"},
                     {"iam", "attach-role-policy", "--role-name", "hello-world-role",
                      "--policy-arn", policy},
                     {"iam", "wait", "role-exists", "--role-name", "hello-world-role"},
                     {"lambda", "get-function", "--function-name", "hello-world"},
                     {"sts", "get-caller-identity", "--query", "Account", "--output", "text"},
                     {"lambda", "create-function", "--function-name", "hello-world", "--runtime",
                      "provided.al2023", "--handler", "bootstrap", "--architectures", "x86_64",
                      "--role", "arn:aws:iam::123456789012:role/hello-world-role", "--zip-file",
                      "fileb://" + zip(), "--timeout", "3", "--memory-size", "128"},
                     {"lambda", "wait", "function-active-v2", "--function-name", "hello-world"},
                     kInvoke});
  if (got.size() > 1 && got[1].size() == 6) {
    const boost::json::value trust = boost::json::parse(got[1][5]);
    EXPECT_EQ(trust.at("Statement").at(0).at("Principal").at("Service"), "lambda.amazonaws.com");
    EXPECT_EQ(trust.at("Statement").at(0).at("Action"), "sts:AssumeRole");
  }
  // The log tail decoded, then the result; each command shown before it ran.
  EXPECT_EQ(result.out,
            "--- log\nSTART RequestId: 1\nHello world!\nEND RequestId: 1\n--- result\nnull\n");
  EXPECT_NE(result.err.find("+ aws lambda create-function --function-name hello-world"),
            std::string::npos)
      << result.err;
}

TEST_F(DeployScript, ExistingFunctionGetsNewCodeAndSettings) {
  const ProcessResult result = run({"--name=greeter", "--zip", zip(), "--arch=arm64", "--timeout",
                                    "10", "--memory=256", "deploy"},
                                   {{"FAKE_ROLE", "1"}, {"FAKE_FUNCTION", "1"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  Call invoke = kInvoke;
  invoke[3] = "greeter";
  expect_calls(calls(), {{"iam", "get-role", "--role-name", "greeter-role"},
                         {"lambda", "get-function", "--function-name", "greeter"},
                         {"lambda", "update-function-code", "--function-name", "greeter",
                          "--architectures", "arm64", "--zip-file", "fileb://" + zip()},
                         {"lambda", "wait", "function-updated-v2", "--function-name", "greeter"},
                         {"lambda", "update-function-configuration", "--function-name", "greeter",
                          "--timeout", "10", "--memory-size", "256"},
                         {"lambda", "wait", "function-updated-v2", "--function-name", "greeter"},
                         invoke});
}

TEST_F(DeployScript, NewRoleNotYetAssumableIsWaitedFor) {
  const ProcessResult result = run({"--zip", zip()}, {{"FAKE_ROLE", "1"}, {"FAKE_ROLE_LATE", "1"}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::size_t creates = 0;
  for (const Call& call : calls()) creates += call.size() > 1 && call[1] == "create-function";
  EXPECT_EQ(creates, 2u);
  EXPECT_NE(result.err.find("the new role is not usable yet"), std::string::npos) << result.err;
}

TEST_F(DeployScript, InvokeShowsAFunctionErrorAndFails) {
  const ProcessResult result =
      run({"invoke", "--payload", R"({"a": 1})"},
          {{"FAKE_FUNCTION_ERROR", "Unhandled"}, {"FAKE_RESULT", R"({"errorMessage":"no"})"}});
  EXPECT_EQ(result.exit_status, 1);
  Call invoke = kInvoke;
  invoke[7] = R"({"a": 1})";
  expect_calls(calls(), {invoke});
  EXPECT_NE(result.out.find("--- result\n{\"errorMessage\":\"no\"}\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find("hello-world reported an error (Unhandled)"), std::string::npos);
}

TEST_F(DeployScript, DeleteRemovesFunctionLogGroupAndRole) {
  const ProcessResult result = run({"delete", "--name", "greeter"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string policy = "arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole";
  expect_calls(calls(), {{"lambda", "delete-function", "--function-name", "greeter"},
                         {"logs", "delete-log-group", "--log-group-name", "/aws/lambda/greeter"},
                         {"iam", "detach-role-policy", "--role-name", "greeter-role",
                          "--policy-arn", policy},
                         {"iam", "delete-role", "--role-name", "greeter-role"}});
}

TEST_F(DeployScript, BadUsageCallsNothingAndExits2) {
  const std::vector<std::string> cases[] = {
      {"--zip", "/nonexistent/function.zip"},
      {"--timeout", "soon"},
      {"--arch", "x86"},
      {"--memory"},
      {"--unknown"},
      {"undeploy"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(calls().empty());
  }
}

}  // namespace
