// Numbers fixed by the record wire format, shared by the encoder and the decoder.
#pragma once

#include <cstdint>

namespace function_service::wire {

// Predefined type numbers.
constexpr std::int64_t kBool = 1;
constexpr std::int64_t kInt = 2;
constexpr std::int64_t kUint = 3;
constexpr std::int64_t kFloat = 4;
constexpr std::int64_t kBytes = 5;
constexpr std::int64_t kText = 6;
constexpr std::int64_t kComplex = 7;
constexpr std::int64_t kInterface = 8;
// The records that descriptions are made of.
constexpr std::int64_t kWireTypeRecord = 16;
constexpr std::int64_t kArrayTypeRecord = 17;
constexpr std::int64_t kCommonTypeRecord = 18;
constexpr std::int64_t kListTypeRecord = 19;
constexpr std::int64_t kStructTypeRecord = 20;
constexpr std::int64_t kFieldTypeRecord = 21;
constexpr std::int64_t kFieldTypeList = 22;
constexpr std::int64_t kMapTypeRecord = 23;
constexpr std::int64_t kLastPredefined = 23;
// Our own record and list types are numbered from here.
constexpr std::int32_t kFirstOwnType = 65;

// Field numbers in a description body; exactly one is sent.
constexpr int kDescArray = 0;
constexpr int kDescList = 1;
constexpr int kDescStruct = 2;
constexpr int kDescMap = 3;
constexpr int kDescLastMarshalled = 6;  // 4 to 6: values sent as byte strings

// A message of this many bytes or more is refused whatever the decoder's own limit.
constexpr std::uint64_t kMaxMessage = std::uint64_t{8} << 30;
// Deepest nesting of records, lists and descriptions accepted.
constexpr int kMaxDepth = 100;

}  // namespace function_service::wire
