// The collector of a write's refused cells: it keeps checking after a fault, lists the first
// rows at fault and counts them all, and lets failures that are not refusals through.
#include <new>
#include <stdexcept>
#include <string>

#include <arrow4cxx/Exception.h>
#include <gtest/gtest.h>

#include <velto_engines/CellRefusals.h>

namespace {

using velto_engines::CellRefusals;
using velto_gateway::Error;
using velto_gateway::ErrorKind;

Error raised(const CellRefusals& refusals, bool so_far = false) {
    try {
        refusals.raise("P", so_far);
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing raised";
    return Error(ErrorKind::Runtime, "");
}

void refuse(CellRefusals& refusals, int row, ErrorKind kind = ErrorKind::RefusedValue) {
    refusals.cell(row, [&] { throw Error(kind, "bad " + std::to_string(row)); });
}

TEST(CellRefusals, NothingRefusedRaisesNothing) {
    CellRefusals refusals;
    refusals.cell(0, [] {});
    EXPECT_TRUE(refusals.empty());
    EXPECT_NO_THROW(refusals.raise("P"));
}

TEST(CellRefusals, OneFaultIsOneLine) {
    CellRefusals refusals;
    refuse(refusals, 4, ErrorKind::UnknownElement);
    const Error error = raised(refusals);
    EXPECT_EQ(error.kind(), ErrorKind::UnknownElement);
    EXPECT_EQ(error.message(), "Data for P refused: bad 4");
}

TEST(CellRefusals, ListsTheFirstTenRowsWithEveryFaultAndCountsTheRest) {
    CellRefusals refusals;
    for (int row = 0; row < 25; ++row) {
        refuse(refusals, row);
        if (row == 9) {
            refuse(refusals, row);  // a second fault of a listed row is listed too
        }
    }
    EXPECT_EQ(refusals.rows(), 25);
    std::string expected =
        "Data for P refused at 25 rows of the batches read so far (the first "
        "10 listed):";
    for (int row = 0; row < 10; ++row) {
        expected += "\n  bad " + std::to_string(row);
    }
    expected += "\n  bad 9";
    EXPECT_EQ(raised(refusals, true).message(), expected);
}

TEST(CellRefusals, FaultsOfSeveralKindsAreRefusedValues) {
    CellRefusals refusals;
    refuse(refusals, 0, ErrorKind::OutOfRange);
    refuse(refusals, 1, ErrorKind::OutOfRange);
    EXPECT_EQ(raised(refusals).kind(), ErrorKind::OutOfRange);
    refuse(refusals, 2, ErrorKind::UnknownElement);
    EXPECT_EQ(raised(refusals).kind(), ErrorKind::RefusedValue);
}

TEST(CellRefusals, AnAdapterRefusalIsARefusedValue) {
    CellRefusals refusals;
    refusals.cell(3,
                  [] { throw arrow4cxx::Exception("Value 1 in column c at row 3 is odd", false); });
    const Error error = raised(refusals);
    EXPECT_EQ(error.kind(), ErrorKind::RefusedValue);
    EXPECT_EQ(error.message(), "Data for P refused: Value 1 in column c at row 3 is odd");
}

TEST(CellRefusals, OtherFailuresPassThroughAtOnce) {
    CellRefusals refusals;
    EXPECT_THROW(refusals.cell(0, [] { throw Error(7, "runtime down"); }), Error);
    EXPECT_THROW(refusals.cell(1, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_TRUE(refusals.empty());
}

}  // namespace
