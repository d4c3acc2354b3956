// main of every test program: gtest with the library's failures reported as test failures at the
// caller's file:line, and a check after each test that it left the process as it found it.
#include <gtest/gtest.h>

#include "provaLib/custode.h"
#include "provaLib/guasto.h"

namespace {

void comeFallimento(const Dove &dove, const std::string &cosa) {
    ADD_FAILURE_AT(dove.file, dove.riga) << cosa;
}

// Compares the process before and after each test (fixture built and destroyed in between); a
// difference fails that test, so that a shuffled run cannot hand one test's leftovers to another.
class Custode : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { prima = fotografaProcesso(); }
    void OnTestEnd(const testing::TestInfo &) override {
        const std::string d = differenze(prima, fotografaProcesso());
        if (!d.empty()) ADD_FAILURE() << "la prova non ha lasciato il processo com'era:\n" << d;
    }
    StatoDelProcesso prima;
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    impostaSegnalatore(comeFallimento);
    // After the printer: a test's end reaches the listeners last to first, so the check comes
    // before the printer's line and a test it fails is printed as failed.
    testing::UnitTest::GetInstance()->listeners().Append(new Custode);
    return RUN_ALL_TESTS();
}
