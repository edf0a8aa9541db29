// The record codec in one include, for the RPC transport: record types, the encoder, byte
// sources, the decoder and the coding primitives. Each part has its own header.
#pragma once

#include "rpc/record/byte_source.h"
#include "rpc/record/coding.h"
#include "rpc/record/decoder.h"
#include "rpc/record/encoder.h"
#include "rpc/record/record_type.h"
