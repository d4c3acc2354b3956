// Number conversion as atoi does it, but defined for every text.
#include <gtest/gtest.h>

#include <climits>

#include "comune/numeri.h"

// A sign counts only when a digit follows it directly, so "+-3" and " - 3" give 0. Values beyond
// 32 bits stop at the nearer limit, where atoi leaves the result undefined.
TEST(Numeri, ConvertiComeAtoi) {
    const struct {
        const char *testo;
        int32_t atteso;
    } casi[] = {
        {"0", 0},
        {"5000", 5000},
        {"  \t\n42", 42},
        {"+7", 7},
        {"-1", -1},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-3", 0},
        {" - 3", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999999999", INT32_MAX},
        {"-99999999999999999999999999999", INT32_MIN},
        {"0000000000000000000000000000012", 12},
    };
    // The quotes make leading blanks and the empty text visible in a failure.
    for (const auto &c : casi) EXPECT_EQ(convertiIntero(c.testo), c.atteso) << "'" << c.testo << "'";
}

TEST(Numeri, PortaNeiSuoi16Bit) {
    EXPECT_EQ(convertiPorta("5000"), 5000);
    // Only the low 16 bits remain: 70000 - 65536 = 4464.
    EXPECT_EQ(convertiPorta("70000"), 4464);
    EXPECT_EQ(convertiPorta("-1"), 65535);
    EXPECT_EQ(convertiPorta("65536"), 0);
    EXPECT_EQ(convertiPorta("parola"), 0);
    // INT32_MAX is 0x7fffffff, whose low 16 bits are all ones.
    EXPECT_EQ(convertiPorta("99999999999999"), 65535);  // clamps to INT32_MAX first
}
