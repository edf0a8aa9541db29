/*
 * Checks that the transport table lists the RPC port variable before the Runtime API one.
 */
#include <gtest/gtest.h>

#include "function_service/start.h"

TEST(Transports, TableHasTwoRowsInOrder) {
  auto rows = function_service::transports();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0].variable, "_LAMBDA_SERVER_PORT");
  EXPECT_STREQ(rows[1].variable, "AWS_LAMBDA_RUNTIME_API");
}
