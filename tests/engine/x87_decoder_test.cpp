/*
 * Holds one placeholder test, which succeeds without calling the decoder.
 */
#include <gtest/gtest.h>

#include "x87_decoder.h"

TEST(X87Decoder, Placeholder) { SUCCEED(); }
