// scripts/deploy.sh against a stand-in `aws` on PATH that records every call and answers as the
// AWS CLI v2 does: for each scenario the exact calls made, the exit status and what it said.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using Call = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Runs the deploy script under bash with a fake aws on PATH and compares the argument lists that
// the fake logged with the expected ones. The DeployScript fixture prepares a scratch folder with
// two copies of the fake and some zips; run() starts the script with variables that steer the
// fake's answers, and calls() reads the log back. The table kScenarios, built from the call
// constants and builders above it, is walked by one test, while the others look at the trust
// document, bad usage and a missing CLI. Runs within one test share the folder, so the looping
// tests delete the log before each run.
const std::string kScript = std::string(SOURCE_DIR) + "/scripts/deploy.sh";
const std::string kV2 =
    "aws-cli/2.9.19 Python/3.11.2 Linux/6.1.0 source/x86_64.debian.12 prompt/off";
// A scenario that sets this as FAKE_VERSION expects the script to refuse the CLI and to quote its
// "aws-cli/1.45.11" part.
const std::string kV1 = "aws-cli/1.45.11 Python/3.11.7 Linux/6.1.0 botocore/1.43.11";

// The stand-in: tests/tools/fake_aws.sh.
const std::string kFakeAws = std::string(SOURCE_DIR) + "/tests/tools/fake_aws.sh";

// The first bytes of a 64-bit little-endian ELF executable for `machine` (62 x86-64, 183 aarch64).
std::string elf_header(unsigned char machine) {
  // 64 bytes is the size of a 64-bit ELF header. Fields not set below stay zero, so this is enough
  // to identify a file but not to run it.
  std::string header(64, '\0');
  // The literal is split because E is a hex digit: written as one, "\x7fELF" would take the E into
  // the escape.
  header.replace(0, 4,
                 "\x7f"
                 "ELF");
  // Bytes 4 to 6 give the class (2 is 64-bit), the byte order (1 is little-endian) and the ELF
  // version.
  header[4] = 2;
  header[5] = 1;
  header[6] = 1;
  // Low byte of the file type, where 2 means an executable; its high byte stays zero.
  header[16] = 2;
  // Low byte of the two-byte machine field. Both 62 and 183 fit in one byte, so the high byte at
  // 19 can stay zero, and the cast keeps the bits of 183 even where char is signed.
  header[18] = static_cast<char>(machine);
  return header;
}

// GoogleTest makes a new fixture for each test, so tests do not see each other's scratch object or
// log. Runs inside one test do, and have to clear what they leave behind.
class DeployScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to be there before v2/aws is written into it.
    ASSERT_EQ(mkdir((scratch_.dir + "/v2").c_str(), 0755), 0);
    std::ifstream in(kFakeAws);
    const std::string fake((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A wrong path gives a stream that did not open and so an empty string; stopping here names
    // the path instead of letting later runs fail without a clear cause.
    ASSERT_FALSE(fake.empty()) << kFakeAws;
    // The same fake goes in twice, once in each scratch folder that run() puts on PATH. Scenarios
    // with FAKE_VERSION set to kV1 expect the copy in v2 to answer as a v2 still. The mode makes
    // the files executable, as a PATH search needs.
    for (const char* where : {"aws", "v2/aws"}) chmod(scratch_.write(where, fake).c_str(), 0755);
    make_zip("x86_64.zip", elf_header(62));
    make_zip("arm64.zip", elf_header(183));
    // A shell script has no ELF header to read an architecture from. The scenario that deploys it
    // expects a remark on standard error and a deployment that goes on.
    make_zip("script.zip", "#!/bin/sh\nexec ./real \"$@\"\n");
  }

  // Packs the given bytes as a file named bootstrap, using CMake's own tar so that no zip program
  // is needed. The folder is named after the zip and mkdir must succeed, so a zip name can be used
  // once per test.
  void make_zip(const std::string& zip, const std::string& bootstrap) {
    const std::string folder = scratch_.dir + "/" + zip + ".d";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // CMake reads it. Writing a std::string keeps the zero bytes of an ELF header.
    std::ofstream(folder + "/bootstrap", std::ios::binary) << bootstrap;
    ProcessOptions options;
    options.path = CMAKE_COMMAND;
    // The outer cmake changes to the folder and starts a second one there, which puts the entry at
    // the top of the archive as plain "bootstrap", without a folder in its name.
    options.args = {"-E",           "chdir",    folder, CMAKE_COMMAND,
                    "-E",           "tar",      "cf",   scratch_.dir + "/" + zip,
                    "--format=zip", "bootstrap"};
    ASSERT_EQ(test_support::run_process(options).exit_status, 0);
  }

  // Starts the script and waits for its result. Arguments and variables come by value and have
  // "@DIR" expanded here, so the tables can be written before the scratch folder exists.
  ProcessResult run(std::vector<std::string> args, Env env = {}) {
    ProcessOptions options;
    options.path = "/bin/bash";
    options.args = {kScript};
    for (std::string& arg : args) options.args.push_back(expand(arg));
    for (auto& [name, value] : env) options.env[name] = expand(value);
    // emplace does not replace a value that is already there, so a scenario may bring its own PATH
    // or FAKE_VERSION. The plain copy of aws comes first, the one in v2 next, then the system's
    // tools.
    options.env.emplace("PATH", scratch_.dir + ":" + scratch_.dir + "/v2:/usr/bin:/bin");
    options.env.emplace("FAKE_VERSION", kV2);
    // From here on values are assigned, which overrides anything a scenario set under these names;
    // calls() depends on FAKE_LOG pointing at the file it reads.
    options.env["FAKE_V2"] = kV2;
    options.env["FAKE_LOG"] = scratch_.dir + "/calls";
    options.env["DEPLOY_RETRY_SECONDS"] = "0";
    return test_support::run_process(options);
  }

  // Gives the logged calls in order, one per line of the log, without the program name: a version
  // check reads back as {"--version"}.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    // If no call was made since the log was removed, the file does not open and the result is
    // empty. The tests that expect no calls rely on this.
    std::ifstream in(scratch_.dir + "/calls");
    for (std::string line; std::getline(in, line);) {
      Call call;
      std::stringstream fields(line);
      // Splitting at the unit separator, not at spaces, keeps arguments such as "[LogResult,
      // FunctionError]" whole.
      for (std::string arg; std::getline(fields, arg, '\x1f');) call.push_back(arg);
      out.push_back(call);
    }
    return out;
  }

  // "@DIR" stands for the scratch folder.
  std::string expand(std::string text) const {
    // The search starts from the beginning after each replacement, so the folder's own path must
    // not contain "@DIR", or the loop would not end.
    for (std::size_t at; (at = text.find("@DIR")) != std::string::npos;) {
      text.replace(at, 4, scratch_.dir);
    }
    return text;
  }

  // Built with the fixture, before SetUp runs, which already writes into its folder.
  test_support::Scratch scratch_{"deploy_test"};
};

// AWS's managed policy for writing logs. A new role has it attached, and delete detaches it first,
// because IAM does not delete a role that still has policies attached. Constants in one file are
// initialized from top to bottom, so this has to stay above kAttachPolicy, and both above
// kScenarios, which copy them.
const std::string kPolicy = "arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole";

// The expected invocation. raw-in-base64-out lets a v2 CLI take the payload as plain text, and
// Tail makes Lambda return the end of the log, which the query picks out next to the function
// error. The closing "*" takes the place of the output file, whose path is left open.
Call invoke_call(const std::string& name, const std::string& payload = "{}") {
  return {"lambda",
          "invoke",
          "--function-name",
          name,
          "--cli-binary-format",
          "raw-in-base64-out",
          "--payload",
          payload,
          "--log-type",
          "Tail",
          "--query",
          "[LogResult, FunctionError]",
          "--output",
          "text",
          "*"};
}

// The expected creation of hello-world with the default timeout and memory. "@DIR" is left in the
// text and expanded when calls are compared.
Call create_call(const std::string& role, const std::string& zip, const std::string& arch,
                 std::vector<std::string> more = {}) {
  Call call = {"lambda",          "create-function",
               "--function-name", "hello-world",
               "--runtime",       "provided.al2023",
               "--handler",       "bootstrap",
               "--architectures", arch,
               "--role",          role,
               "--zip-file",      "fileb://@DIR/" + zip,
               "--timeout",       "3",
               "--memory-size",   "128"};
  // Extra arguments go at the end, and calls are compared by position, so the script must put
  // --environment after --memory-size to match.
  call.insert(call.end(), more.begin(), more.end());
  return call;
}

// The lists in kScenarios that are not empty begin with this call: the version is checked before
// anything is asked of AWS. It appears twice where a v1 is refused, as the other aws on PATH is
// asked too.
const Call kVersion = {"--version"};
// Its answer decides between creating and updating: the scenarios with FAKE_FUNCTION set go on to
// kUpdateCode, the others to a role and create_call.
const Call kLookUpFunction = {"lambda",      "get-function", "--function-name",
                              "hello-world", "--query",      "Configuration.FunctionArn",
                              "--output",    "text"};
// Asked when a new function is given no role. A role passed as a full ARN skips this call.
const Call kLookUpRole = {"iam",     "get-role", "--role-name", "hello-world-role",
                          "--query", "Role.Arn", "--output",    "text"};
// The trust document is left open here as "*" and examined in NewRoleTrustsLambdaAlone. The tag
// holds the function's name; delete reads it back and removes the role just when it matches the
// function being deleted.
const Call kCreateRole = {"iam",
                          "create-role",
                          "--role-name",
                          "hello-world-role",
                          "--assume-role-policy-document",
                          "*",
                          "--tags",
                          "Key=function-service-deploy,Value=hello-world",
                          "--query",
                          "Role.Arn",
                          "--output",
                          "text"};
const Call kAttachPolicy = {
    "iam", "attach-role-policy", "--role-name", "hello-world-role", "--policy-arn", kPolicy};
const Call kWaitRole = {"iam", "wait", "role-exists", "--role-name", "hello-world-role"};
const Call kWaitActive = {"lambda", "wait", "function-active-v2", "--function-name", "hello-world"};
// Expected after the code update and again after the settings update. Lambda rejects a change
// while an earlier one is still in progress, so the first wait has to come between the two.
const Call kWaitUpdated = {"lambda", "wait", "function-updated-v2", "--function-name",
                           "hello-world"};
const std::string kOwnRole = "arn:aws:iam::123456789012:role/hello-world-role";
// The role has a path, "service/". IAM commands take the bare name, so the delete scenario expects
// "shared", the part after the last slash.
const std::string kSharedRole = "arn:aws:iam::123456789012:role/service/shared";
const Call kUpdateCode = {"lambda",      "update-function-code",   "--function-name",
                          "hello-world", "--architectures",        "x86_64",
                          "--zip-file",  "fileb://@DIR/x86_64.zip"};
// Has no --role and no --environment, which leaves both as they are on the function. Scenarios
// that change one of them append it to a copy.
const Call kUpdateSettings = {"lambda",          "update-function-configuration",
                              "--function-name", "hello-world",
                              "--timeout",       "3",
                              "--memory-size",   "128"};
// One query returns the address and the auth type together, so this single look-up is enough to
// choose between making, changing and keeping the URL.
const Call kLookUpUrl = {"lambda",  "get-function-url-config", "--function-name", "hello-world",
                         "--query", "[FunctionUrl, AuthType]", "--output",        "text"};
// The auth type condition ties the grant to URLs of type NONE. Its statement id is what
// remove-permission uses to withdraw it when the URL turns to AWS_IAM.
const Call kPublicUrlGrant = {
    "lambda",      "add-permission",           "--function-name",
    "hello-world", "--statement-id",           "FunctionURLAllowPublicAccess",
    "--action",    "lambda:InvokeFunctionUrl", "--principal",
    "*",           "--function-url-auth-type", "NONE"};
// The second grant a public URL needs. The last option limits it to calls that come through the
// URL, so it does not open direct invocation to everyone. A CLI without that option fails here,
// before the URL is made.
const Call kPublicInvokeGrant = {"lambda",
                                 "add-permission",
                                 "--function-name",
                                 "hello-world",
                                 "--statement-id",
                                 "FunctionURLAllowInvokeAction",
                                 "--action",
                                 "lambda:InvokeFunction",
                                 "--principal",
                                 "*",
                                 "--invoked-via-function-url"};

// One run of the script and what it must do. out and err have default values, so a row that checks
// no text can stop after its calls.
struct Scenario {
  const char* what;
  std::vector<std::string> args;
  // Read by the fake or the script. The values may contain "@DIR", as AWS_CLI does in one row.
  Env env;
  // In the table, 2 goes with input or a CLI that is refused before any change is requested, and 1
  // with an AWS call or an invocation that failed.
  int exit_status;
  std::vector<Call> calls;            // "*" where any one argument will do
  std::vector<std::string> out = {};  // each found in standard output
  std::vector<std::string> err = {};  // each found in standard error
};

// Each row runs on its own, with the fake's state given by its variables and not by earlier rows,
// so rows can be moved or added freely. The order of calls within a row matters: the grants, for
// example, must come before create-function-url-config, but their removal after
// update-function-url-config, so that a failed step does not leave a URL without the access rules
// it needs.
const Scenario kScenarios[] = {
    {"a new function gets a role made for it, marked, and is waited for and invoked",
     {"--zip", "@DIR/x86_64.zip"},
     {},
     0,
     {kVersion, kLookUpFunction, kLookUpRole, kCreateRole, kAttachPolicy, kWaitRole,
      create_call(kOwnRole, "x86_64.zip", "x86_64"), kWaitActive, invoke_call("hello-world")},
     {"--- log\nSTART RequestId: 1\nHello world!\nEND RequestId: 1\n--- result\nnull\n"},
     {"+ aws --version\n", "+ aws lambda get-function --function-name hello-world",
      "+ aws iam create-role --role-name hello-world-role"}},
    {"a new function with an existing role takes the role's ARN",
     {"--zip=@DIR/arm64.zip", "--arch", "arm64"},
     {{"FAKE_ROLE", "1"}},
     0,
     {kVersion, kLookUpFunction, kLookUpRole, create_call(kOwnRole, "arm64.zip", "arm64"),
      kWaitActive, invoke_call("hello-world")}},
    {"a role given as an ARN is taken as it is",
     {"--zip", "@DIR/x86_64.zip", "--role", kSharedRole},
     {},
     0,
     {kVersion, kLookUpFunction, create_call(kSharedRole, "x86_64.zip", "x86_64"), kWaitActive,
      invoke_call("hello-world")}},
    {"an existing function gets new code and settings and keeps its role",
     {"--zip", "@DIR/x86_64.zip"},
     {{"FAKE_FUNCTION", "1"}},
     0,
     {kVersion, kLookUpFunction, kUpdateCode, kWaitUpdated, kUpdateSettings, kWaitUpdated,
      invoke_call("hello-world")}},
    {"an existing function gets the role --role names",
     {"--zip", "@DIR/x86_64.zip", "--role", kSharedRole},
     {{"FAKE_FUNCTION", "1"}},
     0,
     {kVersion, kLookUpFunction, kUpdateCode, kWaitUpdated,
      [] {
        // A copy, so that the shared constant stays unchanged for the other rows.
        Call call = kUpdateSettings;
        call.insert(call.end(), {"--role", kSharedRole});
        return call;
      }(),
      kWaitUpdated, invoke_call("hello-world")}},
    {"a role not yet assumable is waited for",
     {"--zip", "@DIR/x86_64.zip"},
     {{"FAKE_ROLE", "1"}, {"FAKE_ROLE_LATE", "1"}},
     0,
     {kVersion, kLookUpFunction, kLookUpRole, create_call(kOwnRole, "x86_64.zip", "x86_64"),
      create_call(kOwnRole, "x86_64.zip", "x86_64"), kWaitActive, invoke_call("hello-world")},
     {},
     {"the new role is not usable yet"}},
    {"variables from --env and --env-file, later ones winning, reach a new function",
     {"--zip", "@DIR/script.zip", "--env", "GREETING_TABLE=first", "--env-file", "@DIR/vars.env",
      "--env", "QUOTED=say \"hi\"\\now"},
     {{"FAKE_ROLE", "1"}},
     0,
     {kVersion, kLookUpFunction, kLookUpRole,
      create_call(kOwnRole, "script.zip", "x86_64",
                  {"--environment", R"({"Variables":{"GREETING_TABLE":"greetings",)"
                                    R"("EMPTY":"","LIST":"a,b=c","QUOTED":"say \"hi\"\\now"}})"}),
      kWaitActive, invoke_call("hello-world")},
     {},
     {"bootstrap in @DIR/script.zip is a script"}},
    {"an empty --env-file clears an existing function's variables",
     {"--zip", "@DIR/x86_64.zip", "--env-file", "/dev/null"},
     {{"FAKE_FUNCTION", "1"}},
     0,
     {kVersion, kLookUpFunction, kUpdateCode, kWaitUpdated,
      [] {
        Call call = kUpdateSettings;
        // An empty set is sent explicitly, because leaving --environment out would keep the
        // function's present variables.
        call.insert(call.end(), {"--environment", R"({"Variables":{}})"});
        return call;
      }(),
      kWaitUpdated, invoke_call("hello-world")}},
    {"a public function URL is granted to everyone through the URL only, then made",
     {"--zip", "@DIR/x86_64.zip", "--url", "NONE"},
     {{"FAKE_FUNCTION", "1"}},
     0,
     {kVersion,
      kLookUpFunction,
      kUpdateCode,
      kWaitUpdated,
      kUpdateSettings,
      kWaitUpdated,
      kLookUpUrl,
      kPublicUrlGrant,
      kPublicInvokeGrant,
      {"lambda", "create-function-url-config", "--function-name", "hello-world", "--auth-type",
       "NONE", "--query", "FunctionUrl", "--output", "text"},
      invoke_call("hello-world")},
     {"function URL (NONE): https://fn.lambda-url.us-east-1.on.aws/\n"}},
    {"a public URL turned to AWS_IAM loses its grants to everyone",
     {"--zip", "@DIR/x86_64.zip", "--url"},
     {{"FAKE_FUNCTION", "1"}, {"FAKE_URL_AUTH", "NONE"}},
     0,
     {kVersion,
      kLookUpFunction,
      kUpdateCode,
      kWaitUpdated,
      kUpdateSettings,
      kWaitUpdated,
      kLookUpUrl,
      {"lambda", "update-function-url-config", "--function-name", "hello-world", "--auth-type",
       "AWS_IAM", "--query", "FunctionUrl", "--output", "text"},
      {"lambda", "remove-permission", "--function-name", "hello-world", "--statement-id",
       "FunctionURLAllowPublicAccess"},
      {"lambda", "remove-permission", "--function-name", "hello-world", "--statement-id",
       "FunctionURLAllowInvokeAction"},
      invoke_call("hello-world")},
     {"function URL (AWS_IAM): https://fn.lambda-url.us-east-1.on.aws/\n"}},
    {"a URL already of the auth type asked for is left as it is",
     {"--zip", "@DIR/x86_64.zip", "--url=AWS_IAM"},
     {{"FAKE_FUNCTION", "1"}, {"FAKE_URL_AUTH", "AWS_IAM"}},
     0,
     {kVersion, kLookUpFunction, kUpdateCode, kWaitUpdated, kUpdateSettings, kWaitUpdated,
      kLookUpUrl, invoke_call("hello-world")},
     {"function URL (AWS_IAM): https://fn.lambda-url.us-east-1.on.aws/\n"}},
    {"a CLI that cannot grant what a public URL needs makes no URL",
     {"--zip", "@DIR/x86_64.zip", "--url", "NONE"},
     {{"FAKE_FUNCTION", "1"}, {"FAKE_OLD_CLI", "1"}},
     1,
     {kVersion, kLookUpFunction, kUpdateCode, kWaitUpdated, kUpdateSettings, kWaitUpdated,
      kLookUpUrl, kPublicUrlGrant, kPublicInvokeGrant},
     {},
     {"Unknown options: --invoked-via-function-url", "too old"}},
    {"a zip for the other architecture is refused before any AWS call",
     {"--zip", "@DIR/x86_64.zip", "--arch", "arm64"},
     {},
     2,
     {},
     {},
     {"bootstrap in @DIR/x86_64.zip is built for x86_64, not for arm64 (--arch)"}},
    {"an arm64 zip deployed as x86_64 is refused",
     {"--zip", "@DIR/arm64.zip"},
     {},
     2,
     {},
     {},
     {"is built for arm64, not for x86_64"}},
    {"a CLI v1 is refused, naming the v2 found on PATH",
     {"--zip", "@DIR/x86_64.zip"},
     {{"FAKE_VERSION", kV1}},
     2,
     {kVersion, kVersion},
     {},
     {"needs the AWS CLI v2; @DIR/aws is aws-cli/1.45.11",
      "@DIR/v2/aws is a v2: AWS_CLI=@DIR/v2/aws"}},
    {"--aws-cli picks the v2 over a v1 first on PATH",
     {"--zip", "@DIR/x86_64.zip", "--aws-cli", "@DIR/v2/aws"},
     {{"FAKE_VERSION", kV1}, {"FAKE_ROLE", "1"}, {"FAKE_FUNCTION", "1"}},
     0,
     {kVersion, kLookUpFunction, kUpdateCode, kWaitUpdated, kUpdateSettings, kWaitUpdated,
      invoke_call("hello-world")},
     {},
     {"+ @DIR/v2/aws lambda get-function"}},
    {"AWS_CLI picks the CLI too",
     {"invoke"},
     {{"FAKE_VERSION", kV1}, {"AWS_CLI", "@DIR/v2/aws"}},
     0,
     {kVersion, invoke_call("hello-world")}},
    {"a look-up's failure other than not found is shown and stops the deployment",
     {"--zip", "@DIR/x86_64.zip"},
     {{"FAKE_EXPIRED", "1"}},
     1,
     {kVersion, kLookUpFunction},
     {},
     {"(ExpiredToken)"}},
    {"an invocation's function error is shown and fails",
     {"invoke", "--payload", R"({"name": "Ada"})"},
     {{"FAKE_FUNCTION_ERROR", "Unhandled"}, {"FAKE_RESULT", R"({"errorMessage":"no"})"}},
     1,
     {kVersion, invoke_call("hello-world", R"({"name": "Ada"})")},
     {"--- result\n{\"errorMessage\":\"no\"}\n"},
     {"hello-world reported an error (Unhandled)"}},
    {"delete removes the function, its log group and the role made for it",
     {"delete", "--name", "greeter"},
     {{"FAKE_FUNCTION", "1"},
      {"FAKE_LOG_GROUP", "1"},
      {"FAKE_ROLE", "1"},
      {"FAKE_MARK", "greeter"}},
     0,
     {kVersion,
      {"lambda", "delete-function", "--function-name", "greeter"},
      {"logs", "delete-log-group", "--log-group-name", "/aws/lambda/greeter"},
      {"iam", "list-role-tags", "--role-name", "greeter-role", "--query",
       "Tags[?Key=='function-service-deploy'].Value | [0]", "--output", "text"},
      {"iam", "detach-role-policy", "--role-name", "greeter-role", "--policy-arn", kPolicy},
      {"iam", "delete-role", "--role-name", "greeter-role"}},
     {"deleted: function greeter, log group /aws/lambda/greeter, role greeter-role\n"}},
    {"delete keeps a role this script did not make",
     {"delete", "--role", kSharedRole},
     {{"FAKE_FUNCTION", "1"}, {"FAKE_ROLE", "1"}},
     0,
     {kVersion,
      {"lambda", "delete-function", "--function-name", "hello-world"},
      {"logs", "delete-log-group", "--log-group-name", "/aws/lambda/hello-world"},
      {"iam", "list-role-tags", "--role-name", "shared", "--query",
       "Tags[?Key=='function-service-deploy'].Value | [0]", "--output", "text"}},
     {"deleted: function hello-world\n", "not there: log group /aws/lambda/hello-world\n",
      "kept: role shared (this script did not make it for hello-world"}},
    {"delete keeps a role made for another function",
     {"delete", "--role", "greeter-role"},
     {{"FAKE_ROLE", "1"}, {"FAKE_MARK", "greeter"}},
     0,
     {kVersion,
      {"lambda", "delete-function", "--function-name", "hello-world"},
      {"logs", "delete-log-group", "--log-group-name", "/aws/lambda/hello-world"},
      {"iam", "list-role-tags", "--role-name", "greeter-role", "--query",
       "Tags[?Key=='function-service-deploy'].Value | [0]", "--output", "text"}},
     {"kept: role greeter-role"}},
    {"delete with everything gone already succeeds, saying so",
     {"delete"},
     {},
     0,
     {kVersion,
      {"lambda", "delete-function", "--function-name", "hello-world"},
      {"logs", "delete-log-group", "--log-group-name", "/aws/lambda/hello-world"},
      {"iam", "list-role-tags", "--role-name", "hello-world-role", "--query",
       "Tags[?Key=='function-service-deploy'].Value | [0]", "--output", "text"}},
     {"not there: function hello-world, log group /aws/lambda/hello-world, role "
      "hello-world-role\n"}},
    {"delete goes on past a failure and ends with status 1",
     {"delete"},
     {{"FAKE_EXPIRED", "1"}},
     1,
     {kVersion,
      {"lambda", "delete-function", "--function-name", "hello-world"},
      {"logs", "delete-log-group", "--log-group-name", "/aws/lambda/hello-world"},
      {"iam", "list-role-tags", "--role-name", "hello-world-role", "--query",
       "Tags[?Key=='function-service-deploy'].Value | [0]", "--output", "text"}},
     {},
     {"(ExpiredToken)"}},
};

TEST_F(DeployScript, Scenarios) {
  // The lines try the file's edge cases: a comment, leading spaces, a carriage return, a blank
  // line, an empty value, a value with "," and "=", and a last line without a newline. In the
  // scenario that reads it, "greetings" replaces the earlier --env value "first", while the later
  // --env value replaces "replaced later".
  scratch_.write("vars.env",
                 "# the table, then others\n"
                 "  GREETING_TABLE=greetings\r\n"
                 "\n"
                 "EMPTY=\n"
                 "LIST=a,b=c\n"
                 "QUOTED=replaced later");
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.what);
    // The log would otherwise still hold the previous scenario's calls. The result is ignored
    // since there is no file before the first run.
    std::remove((scratch_.dir + "/calls").c_str());
    // A second file beside the log, cleared as well so that a scenario starts with neither.
    std::remove((scratch_.dir + "/calls.refused").c_str());
    const ProcessResult result = run(scenario.args, scenario.env);
    EXPECT_EQ(result.exit_status, scenario.exit_status) << result.err;
    const std::vector<Call> got = calls();
    // A wrong count is reported without stopping, and the loop below stops at the shorter list, so
    // the calls that can be paired are still compared.
    EXPECT_EQ(got.size(), scenario.calls.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size() && i < scenario.calls.size(); ++i) {
      const Call& expected = scenario.calls[i];
      EXPECT_EQ(got[i].size(), expected.size()) << ::testing::PrintToString(got[i]);
      for (std::size_t j = 0; j < got[i].size() && j < expected.size(); ++j) {
        // "*" accepts any text but still counts as one argument, because the sizes were compared
        // above.
        if (expected[j] != "*") {
          EXPECT_EQ(got[i][j], expand(expected[j])) << "call " << i;
        }
      }
    }
    // Each text must occur somewhere in the output, so other output around it does not matter. A
    // row without texts checks nothing here.
    for (const std::string& text : scenario.out) {
      EXPECT_NE(result.out.find(expand(text)), std::string::npos) << result.out;
    }
    for (const std::string& text : scenario.err) {
      EXPECT_NE(result.err.find(expand(text)), std::string::npos) << result.err;
    }
  }
}

// Looks into the one argument that kCreateRole leaves open: the policy saying who may assume the
// new role.
TEST_F(DeployScript, NewRoleTrustsLambdaAlone) {
  ASSERT_EQ(run({"--zip", "@DIR/x86_64.zip"}).exit_status, 0);
  const std::vector<Call> got = calls();
  // The calls are version, get-function, get-role, create-role, so the fourth, at index 3, is
  // needed. This check and the next stop the test before an index could run past the end.
  ASSERT_GE(got.size(), 4u);
  ASSERT_EQ(got[3].size(), kCreateRole.size());
  // Index 5 is the value after --assume-role-policy-document, which stands at index 4.
  const boost::json::value trust = boost::json::parse(got[3][5]);
  EXPECT_EQ(trust.at("Statement").as_array().size(), 1u);
  // Comparing with a plain string also rules out a list of services, and the single statement
  // checked above leaves no room for another principal.
  EXPECT_EQ(trust.at("Statement").at(0).at("Principal").at("Service"), "lambda.amazonaws.com");
  EXPECT_EQ(trust.at("Statement").at(0).at("Action"), "sts:AssumeRole");
}

TEST_F(DeployScript, BadUsageCallsNothingAndExits2) {
  // The two letters a zip begins with and nothing more: the file exists but cannot be read as an
  // archive.
  scratch_.write("not-a-zip.zip", "PK");
  // The first line is valid, so the file is refused for its second line, which has no "=".
  scratch_.write("bad.env", "OK=1\nnot a variable\n");
  // Here the archive itself is well formed and has a bootstrap entry, but one of zero bytes.
  make_zip("empty.zip", "");
  // Besides files that are missing or unusable, the rows have an option without its value, a role
  // ARN with a 2-digit account where AWS uses 12 digits, a variable name that begins with a digit,
  // and a control character in a value.
  const std::vector<std::string> cases[] = {
      {"--zip", "/nonexistent/function.zip"},
      {"--zip", "@DIR/not-a-zip.zip"},
      {"--zip", "@DIR/empty.zip"},
      {"--timeout", "soon"},
      {"--arch", "x86"},
      {"--memory"},
      {"--unknown"},
      {"undeploy"},
      {"--name", "two words"},
      {"--role", "arn:aws:iam::12:role/short-account"},
      {"--env", "NOVALUE"},
      {"--env", "1ST=x"},
      {"--env", std::string("BELL=\a")},
      {"--env-file", "/nonexistent/vars.env"},
      {"--env-file", "@DIR/bad.env"},
      {"--url", "PUBLIC"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Without this, calls made for an earlier row would be counted against this one.
    std::remove((scratch_.dir + "/calls").c_str());
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_status, 2);
    // The wording is left open; the script just has to say something on standard error.
    EXPECT_NE(result.err, "");
    // Not even the version check may run, so usage is judged before the CLI is touched.
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(DeployScript, NoCliAtAllIsNamedWithTheWayToPickOne) {
  // The program named by AWS_CLI does not exist, although two working fakes are on PATH.
  const ProcessResult result = run({"invoke"}, {{"AWS_CLI", "@DIR/missing/aws"}});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("AWS_CLI=PROGRAM or --aws-cli PROGRAM"), std::string::npos)
      << result.err;
  // Shows that the script did not fall back to the fakes on PATH, which would have logged a call.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
