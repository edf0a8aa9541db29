// Every event type of function_service::events.
#pragma once

#include "function_service/events/batch_response.h"
#include "function_service/events/dynamodb.h"
#include "function_service/events/eventbridge.h"
#include "function_service/events/http.h"
#include "function_service/events/http_events.h"
#include "function_service/events/kinesis.h"
#include "function_service/events/s3.h"
#include "function_service/events/sns.h"
#include "function_service/events/sqs.h"
