/*
 * Holds ready-made sample events as JSON text compiled into the program, and a table that gives
 * each one a short name and a description. Callers either list the whole table through
 * event_templates or look up one row by name with find_event_template, then take the text from the
 * row's json field. Nothing here parses or changes the text, so a slip in the JSON shows up only
 * in whatever reads it later. The data is constant with static storage, so no set-up call is
 * needed and the views and pointers handed out stay valid until the program ends.
 */
#include "tools/event_templates/event_templates.h"

namespace function_service::tools {
namespace {

// The raw string keeps quotes and line breaks as typed and ends at the first closing parenthesis
// followed by a double quote, so that pair must not occur inside the JSON. Format 2.0 joins
// repeats with a comma: parameter1 appears twice in rawQueryString and becomes "value1,value2" in
// queryStringParameters. Cookies have a list of their own instead of a header. Here the caller's
// identity sits under authorizer.jwt.
constexpr std::string_view kHttpApi = R"({
  "version": "2.0",
  "routeKey": "$default",
  "rawPath": "/my/path",
  "rawQueryString": "parameter1=value1&parameter1=value2&parameter2=value",
  "cookies": ["cookie1", "cookie2"],
  "headers": {"header1": "value1", "header2": "value1,value2"},
  "queryStringParameters": {"parameter1": "value1,value2", "parameter2": "value"},
  "requestContext": {
    "accountId": "123456789012",
    "apiId": "api-id",
    "authentication": {
      "clientCert": {
        "clientCertPem": "CERT_CONTENT",
        "subjectDN": "www.example.com",
        "issuerDN": "Example issuer",
        "serialNumber": "a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1",
        "validity": {"notBefore": "May 28 12:30:02 2019 GMT", "notAfter": "Aug  5 09:36:04 2021 GMT"}
      }
    },
    "authorizer": {
      "jwt": {
        "claims": {"claim1": "value1", "claim2": "value2"},
        "scopes": ["scope1", "scope2"]
      }
    },
    "domainName": "id.execute-api.us-east-1.amazonaws.com",
    "domainPrefix": "id",
    "http": {
      "method": "POST",
      "path": "/my/path",
      "protocol": "HTTP/1.1",
      "sourceIp": "192.0.2.1",
      "userAgent": "agent"
    },
    "requestId": "id",
    "routeKey": "$default",
    "stage": "$default",
    "time": "12/Mar/2020:19:03:58 +0000",
    "timeEpoch": 1583348638390
  },
  "body": "Hello from Lambda",
  "pathParameters": {"parameter1": "value1"},
  "isBase64Encoded": false,
  "stageVariables": {"stageVariable1": "value1", "stageVariable2": "value2"}
})";

// Same 2.0 envelope as kHttpApi, but the authorizer holds an iam block in place of jwt, and the
// parts without a value are present as null. function_url_event builds this kind of event from a
// real request and leaves out authentication, authorizer, pathParameters and stageVariables
// altogether, so a handler tried with both has to accept null as well as a missing key.
constexpr std::string_view kFunctionUrl = R"({
  "version": "2.0",
  "routeKey": "$default",
  "rawPath": "/my/path",
  "rawQueryString": "parameter1=value1&parameter1=value2&parameter2=value",
  "cookies": ["cookie1", "cookie2"],
  "headers": {"header1": "value1", "header2": "value1,value2"},
  "queryStringParameters": {"parameter1": "value1,value2", "parameter2": "value"},
  "requestContext": {
    "accountId": "123456789012",
    "apiId": "<urlid>",
    "authentication": null,
    "authorizer": {
      "iam": {
        "accessKey": "AKIA...",
        "accountId": "111122223333",
        "callerId": "AIDA...",
        "cognitoIdentity": null,
        "principalOrgId": null,
        "userArn": "arn:aws:iam::111122223333:user/example-user",
        "userId": "AIDA..."
      }
    },
    "domainName": "<url-id>.lambda-url.us-west-2.on.aws",
    "domainPrefix": "<url-id>",
    "http": {
      "method": "POST",
      "path": "/my/path",
      "protocol": "HTTP/1.1",
      "sourceIp": "123.123.123.123",
      "userAgent": "agent"
    },
    "requestId": "id",
    "routeKey": "$default",
    "stage": "$default",
    "time": "12/Mar/2020:19:03:58 +0000",
    "timeEpoch": 1583348638390
  },
  "body": "Hello from client!",
  "pathParameters": null,
  "isBase64Encoded": false,
  "stageVariables": null
})";

// Format 1.0 puts the method and path at the top level and the client address under
// requestContext.identity, where 2.0 has them in requestContext.http. Repeats are not joined:
// headers and queryStringParameters carry one value per name, while the multiValue maps carry the
// full list. For parameter1 that is "value1" against ["value1", "value2"], so code that needs all
// the values must read the multiValue maps.
constexpr std::string_view kRestApi = R"({
  "resource": "/my/path",
  "path": "/my/path",
  "httpMethod": "GET",
  "headers": {"header1": "value1", "header2": "value2"},
  "multiValueHeaders": {"header1": ["value1"], "header2": ["value1", "value2"]},
  "queryStringParameters": {"parameter1": "value1", "parameter2": "value"},
  "multiValueQueryStringParameters": {"parameter1": ["value1", "value2"], "parameter2": ["value"]},
  "requestContext": {
    "accountId": "123456789012",
    "apiId": "id",
    "authorizer": {"claims": null, "scopes": null},
    "domainName": "id.execute-api.us-east-1.amazonaws.com",
    "domainPrefix": "id",
    "extendedRequestId": "request-id",
    "httpMethod": "GET",
    "identity": {
      "accessKey": null,
      "accountId": null,
      "caller": null,
      "cognitoAuthenticationProvider": null,
      "cognitoAuthenticationType": null,
      "cognitoIdentityId": null,
      "cognitoIdentityPoolId": null,
      "principalOrgId": null,
      "sourceIp": "192.0.2.1",
      "user": null,
      "userAgent": "user-agent",
      "userArn": null,
      "clientCert": {
        "clientCertPem": "CERT_CONTENT",
        "subjectDN": "www.example.com",
        "issuerDN": "Example issuer",
        "serialNumber": "a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1:a1",
        "validity": {"notBefore": "May 28 12:30:02 2019 GMT", "notAfter": "Aug  5 09:36:04 2021 GMT"}
      }
    },
    "path": "/my/path",
    "protocol": "HTTP/1.1",
    "requestId": "id=",
    "requestTime": "04/Mar/2020:19:15:17 +0000",
    "requestTimeEpoch": 1583349317135,
    "resourceId": null,
    "resourcePath": "/my/path",
    "stage": "$default"
  },
  "pathParameters": null,
  "stageVariables": null,
  "body": "Hello from Lambda!",
  "isBase64Encoded": false
})";

// A load balancer request has the top-level httpMethod and path of the 1.0 format, but its
// requestContext names just the target group. The client's address, port and scheme therefore have
// to be read from the x-forwarded headers, whose values are text even for the port. A request
// without a body is shown as an empty string, not as null.
constexpr std::string_view kAlb = R"({
  "requestContext": {
    "elb": {
      "targetGroupArn": "arn:aws:elasticloadbalancing:us-east-1:123456789012:targetgroup/lambda-279XGJDqGZ5rsrHC2Fjr/49e9d65c45c6791a"
    }
  },
  "httpMethod": "GET",
  "path": "/lambda",
  "queryStringParameters": {"query": "1234ABCD"},
  "headers": {
    "accept": "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8",
    "accept-encoding": "gzip",
    "accept-language": "en-US,en;q=0.9",
    "connection": "keep-alive",
    "host": "lambda-alb-123578498.us-east-1.elb.amazonaws.com",
    "upgrade-insecure-requests": "1",
    "user-agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/71.0.3578.98 Safari/537.36",
    "x-amzn-trace-id": "Root=1-5c536348-3d683b8b04734faae651f476",
    "x-forwarded-for": "72.12.164.125",
    "x-forwarded-port": "80",
    "x-forwarded-proto": "http",
    "x-imforwards": "20"
  },
  "body": "",
  "isBase64Encoded": false
})";

// Two records, so that a handler which looks at the first one alone is noticed. The first has a
// message attribute and the second an empty messageAttributes object, which covers both cases.
// Counts and times in attributes are decimal text, not JSON numbers: SentTimestamp "1545082649183"
// is in milliseconds and must be converted before arithmetic. The two bodies are equal and so
// carry the same md5OfBody; change one body and its digest has to change too.
constexpr std::string_view kSqs = R"({
  "Records": [
    {
      "messageId": "059f36b4-87a3-44ab-83d2-661975830a7d",
      "receiptHandle": "AQEBwJnKyrHigUMZj6rYigCgxlaS3SLy0a...",
      "body": "Test message.",
      "attributes": {
        "ApproximateReceiveCount": "1",
        "SentTimestamp": "1545082649183",
        "SenderId": "AIDAIENQZJOLO23YVJ4VO",
        "ApproximateFirstReceiveTimestamp": "1545082649185"
      },
      "messageAttributes": {
        "myAttribute": {
          "stringValue": "myValue",
          "stringListValues": [],
          "binaryListValues": [],
          "dataType": "String"
        }
      },
      "md5OfBody": "e4e68fb7bd0e697a0ae8f1bb342846b3",
      "eventSource": "aws:sqs",
      "eventSourceARN": "arn:aws:sqs:us-east-2:123456789012:my-queue",
      "awsRegion": "us-east-2"
    },
    {
      "messageId": "2e1424d4-f796-459a-8184-9c92662be6da",
      "receiptHandle": "AQEBzWwaftRI0KuVm4tP+/7q1rGgNqicHq...",
      "body": "Test message.",
      "attributes": {
        "ApproximateReceiveCount": "1",
        "SentTimestamp": "1545082650636",
        "SenderId": "AIDAIENQZJOLO23YVJ4VO",
        "ApproximateFirstReceiveTimestamp": "1545082650649"
      },
      "messageAttributes": {},
      "md5OfBody": "e4e68fb7bd0e697a0ae8f1bb342846b3",
      "eventSource": "aws:sqs",
      "eventSourceARN": "arn:aws:sqs:us-east-2:123456789012:my-queue",
      "awsRegion": "us-east-2"
    }
  ]
})";

// The record keys start with a capital here (EventSource, Sns), unlike the eventSource of the SQS
// and S3 samples, and JSON keys are case-sensitive, so code shared between sources must allow for
// both. The published text is one level down, in Sns.Message. The signature is shortened with
// dots, so it serves to show the field's shape and cannot be verified.
constexpr std::string_view kSns = R"({
  "Records": [
    {
      "EventVersion": "1.0",
      "EventSubscriptionArn": "arn:aws:sns:us-east-1:123456789012:sns-lambda:21be56ed-a058-49f5-8c98-aedd2564c486",
      "EventSource": "aws:sns",
      "Sns": {
        "SignatureVersion": "1",
        "Timestamp": "2019-01-02T12:45:07.000Z",
        "Signature": "tcc6faL2yUC6dgZdmrwh1Y4cGa/ebXEkAi6RibDsvpi+tE/1+82j...65r==",
        "SigningCertUrl": "https://sns.us-east-1.amazonaws.com/SimpleNotificationService-ac565b8b1a6c5d002d285f9598aa1d9b.pem",
        "MessageId": "95df01b4-ee98-5cb9-9903-4c221d41eb5e",
        "Message": "Hello from SNS!",
        "MessageAttributes": {
          "Test": {"Type": "String", "Value": "TestString"},
          "TestBinary": {"Type": "Binary", "Value": "TestBinary"}
        },
        "Type": "Notification",
        "UnsubscribeUrl": "https://sns.us-east-1.amazonaws.com/?Action=Unsubscribe&amp;SubscriptionArn=arn:aws:sns:us-east-1:123456789012:test-lambda:21be56ed-a058-49f5-8c98-aedd2564c486",
        "TopicArn": "arn:aws:sns:us-east-1:123456789012:sns-lambda",
        "Subject": "TestInvoke"
      }
    }
  ]
})";

// The event describes the object and does not contain its data; a handler fetches that using
// bucket.name and object.key. The key arrives URL-encoded, which this sample shows on purpose with
// "test%2Fkey": it must be decoded to "test/key" before it is used in a request. Unlike the counts
// in the SQS sample, size is a JSON number.
constexpr std::string_view kS3 = R"({
  "Records": [
    {
      "eventVersion": "2.0",
      "eventSource": "aws:s3",
      "awsRegion": "us-east-1",
      "eventTime": "1970-01-01T00:00:00.000Z",
      "eventName": "ObjectCreated:Put",
      "userIdentity": {"principalId": "EXAMPLE"},
      "requestParameters": {"sourceIPAddress": "127.0.0.1"},
      "responseElements": {
        "x-amz-request-id": "EXAMPLE123456789",
        "x-amz-id-2": "EXAMPLE123/5678abcdefghijklambdaisawesome/mnopqrstuvwxyzABCDEFGH"
      },
      "s3": {
        "s3SchemaVersion": "1.0",
        "configurationId": "testConfigRule",
        "bucket": {
          "name": "example-bucket",
          "ownerIdentity": {"principalId": "EXAMPLE"},
          "arn": "arn:aws:s3:::example-bucket"
        },
        "object": {
          "key": "test%2Fkey",
          "size": 1024,
          "eTag": "0123456789abcdef0123456789abcdef",
          "sequencer": "0A1B2C3D4E5F678901"
        }
      }
    }
  ]
})";

// One event at the top level with no Records list, so a handler that loops over records finds
// nothing here. The outer keys are common to EventBridge events, while the contents of detail
// depend on source and detail-type. The hyphen in detail-type and instance-id means they must be
// looked up as strings in languages where a hyphen is an operator.
constexpr std::string_view kEventBridge = R"({
  "version": "0",
  "id": "6a7e8feb-b491-4cf7-a9f1-bf3703467718",
  "detail-type": "EC2 Instance State-change Notification",
  "source": "aws.ec2",
  "account": "111122223333",
  "time": "2017-12-22T18:43:48Z",
  "region": "us-west-1",
  "resources": ["arn:aws:ec2:us-west-1:123456789012:instance/i-1234567890abcdef0"],
  "detail": {"instance-id": "i-1234567890abcdef0", "state": "terminated"}
})";

// Same envelope as kEventBridge with an empty detail object, since a schedule has no data of its
// own to report. A handler that serves several schedules can tell them apart by the rule named in
// resources.
constexpr std::string_view kScheduled = R"({
  "version": "0",
  "account": "123456789012",
  "region": "us-east-2",
  "detail": {},
  "detail-type": "Scheduled Event",
  "source": "aws.events",
  "time": "2019-03-01T01:23:45Z",
  "id": "cdc73f9d-aea9-11e3-9d5a-835b769c0d9c",
  "resources": ["arn:aws:events:us-east-2:123456789012:rule/my-schedule"]
})";

// The two records follow one item, Id 101, through its life: INSERT has just a NewImage, and
// MODIFY has an OldImage equal to that first image beside the new one. Code must therefore not
// expect OldImage in each record. Attribute values are wrapped in a type tag, and numbers are sent
// as text under N, as in {"N": "101"}.
constexpr std::string_view kDynamoDb = R"({
  "Records": [
    {
      "eventID": "1",
      "eventVersion": "1.0",
      "dynamodb": {
        "Keys": {"Id": {"N": "101"}},
        "NewImage": {"Message": {"S": "New item!"}, "Id": {"N": "101"}},
        "StreamViewType": "NEW_AND_OLD_IMAGES",
        "SequenceNumber": "111",
        "SizeBytes": 26
      },
      "awsRegion": "us-west-2",
      "eventName": "INSERT",
      "eventSourceARN": "arn:aws:dynamodb:us-west-2:111122223333:table/TestTable/stream/2015-05-11T21:21:33.291",
      "eventSource": "aws:dynamodb"
    },
    {
      "eventID": "2",
      "eventVersion": "1.0",
      "dynamodb": {
        "OldImage": {"Message": {"S": "New item!"}, "Id": {"N": "101"}},
        "SequenceNumber": "222",
        "Keys": {"Id": {"N": "101"}},
        "SizeBytes": 59,
        "NewImage": {"Message": {"S": "This item has changed"}, "Id": {"N": "101"}},
        "StreamViewType": "NEW_AND_OLD_IMAGES"
      },
      "awsRegion": "us-west-2",
      "eventName": "MODIFY",
      "eventSourceARN": "arn:aws:dynamodb:us-west-2:111122223333:table/TestTable/stream/2015-05-11T21:21:33.291",
      "eventSource": "aws:dynamodb"
    }
  ]
})";

// The payload in data is base64 and must be decoded by the handler. The sequence number is text
// because it is far too long for a 64-bit integer, and eventID repeats it after the shard id and a
// colon, so the two have to be edited together. The arrival time is in seconds with a fraction,
// where the SQS sample counts milliseconds.
constexpr std::string_view kKinesis = R"({
  "Records": [
    {
      "kinesis": {
        "kinesisSchemaVersion": "1.0",
        "partitionKey": "1",
        "sequenceNumber": "49590338271490256608559692538361571095921575989136588898",
        "data": "SGVsbG8sIHRoaXMgaXMgYSB0ZXN0Lg==",
        "approximateArrivalTimestamp": 1545084650.987
      },
      "eventSource": "aws:kinesis",
      "eventVersion": "1.0",
      "eventID": "shardId-000000000006:49590338271490256608559692538361571095921575989136588898",
      "eventName": "aws:kinesis:record",
      "invokeIdentityArn": "arn:aws:iam::123456789012:role/lambda-role",
      "awsRegion": "us-east-2",
      "eventSourceARN": "arn:aws:kinesis:us-east-2:123456789012:stream/lambda-stream"
    }
  ]
})";

// Each row is name, description, JSON text, in the field order of EventTemplate. All three are
// string views, so swapped columns would still compile. A new sample needs its constant above this
// table and one row in it; the listing and the lookup then pick it up. Names must stay unique,
// because the lookup stops at the first match and a later duplicate could not be reached.
constexpr EventTemplate kTemplates[] = {
    {"http-api", "API Gateway HTTP API request, payload format 2.0", kHttpApi},
    {"function-url", "function URL request", kFunctionUrl},
    {"rest-api", "API Gateway REST API proxy request, payload format 1.0", kRestApi},
    {"alb", "Application Load Balancer request", kAlb},
    {"sqs", "SQS messages", kSqs},
    {"sns", "SNS notification", kSns},
    {"s3", "S3 object created notification", kS3},
    {"eventbridge", "EventBridge event", kEventBridge},
    {"scheduled", "EventBridge scheduled event", kScheduled},
    {"dynamodb", "DynamoDB stream records", kDynamoDb},
    {"kinesis", "Kinesis stream records", kKinesis},
};

}  // namespace

// The span takes its length from the array, so it grows with the table, and callers see the rows
// in table order. It refers to the table itself without copying.
std::span<const EventTemplate> event_templates() {
  return kTemplates;
}

// Names are compared exactly, case included: "sqs" finds the SQS row, while "SQS" or an empty name
// gives null, which the caller must check for. A linear search is enough for a table this short.
const EventTemplate* find_event_template(std::string_view name) {
  for (const EventTemplate& t : kTemplates) {
    // The loop variable has to be a reference, since its address is returned. With a copy, the
    // pointer would refer to a local that is gone after the return.
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace function_service::tools
