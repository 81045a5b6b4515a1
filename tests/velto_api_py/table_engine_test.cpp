// The table engines called directly on the reference runtime: several identifiers merged into
// one table, index columns placed by their domain position, and no handle left behind.
#include <filesystem>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <velto_engines/TableEngine.h>

#include "velto_api_py/velto_api.h"

namespace py = pybind11;

namespace {

constexpr int kRows = 3;
constexpr int kColumns = 4;

// Asks the Python module that also writes the project for the expected value, so the formula is
// not repeated here.
double gridValue(int row, int column) {
    return py::module_::import("veltopy_reference.grid")
        .attr("grid_value")(row, column, kColumns)
        .cast<double>();
}

class TableEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto path = std::filesystem::temp_directory_path() / "table_engine_grid.json";
        // The checkered option leaves Q without a value wherever row plus column is odd, which
        // gives the merge test its nulls.
        const std::string command = py::module_::import("veltopy_reference.grid")
                                        .attr("write_grid_project")(path.string(), kRows, kColumns,
                                                                    py::arg("checkered") = true)
                                        .cast<std::string>();
        api =
            std::make_unique<VeltoAPI>(VELTOPY_RUNTIME_DIR, ___convert(command), py::none(), false);
    }

    // Joins all chunks of a text column into one list. The column must exist and hold utf8
    // strings, as neither is checked here; the views are copied, so the result may outlive the
    // table.
    std::vector<std::string> strings(const arrow::Table& table, const char* column) {
        std::vector<std::string> result;
        for (const auto& chunk : table.GetColumnByName(column)->chunks()) {
            const auto& names = static_cast<const arrow::StringArray&>(*chunk);
            for (int64_t i = 0; i < names.length(); ++i) result.emplace_back(names.GetView(i));
        }
        return result;
    }

    std::unique_ptr<VeltoAPI> api;
};

TEST_F(TableEngineTest, MergesIdentifiersByTupleWithNullsWhereOneHasNoValue) {
    const auto table = velto_engines::readTable(api->gateway, {L"P", L"Q"});
    // P has a value in all 3 * 4 = 12 cells and Q only in half of them, yet there is one row for
    // each tuple found in either.
    ASSERT_EQ(table->num_rows(), kRows * kColumns) << table->ToString();
    EXPECT_EQ(table->schema()->ToString(), "i: string\nj: string\nP: double\nQ: double");
    const auto p = table->GetColumnByName("P")->chunk(0);
    const auto q = table->GetColumnByName("Q")->chunk(0);
    const std::vector<std::string> rows = strings(*table, "i");
    const std::vector<std::string> columns = strings(*table, "j");
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            // Rows come with j running fastest: row 1, column 2 is at 1 * 4 + 2 = 6.
            const int row = r * kColumns + c;
            EXPECT_EQ(rows[row], "I" + std::to_string(r));
            EXPECT_EQ(columns[row], "J" + std::to_string(c));
            EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*p).Value(row), gridValue(r, c));
            EXPECT_EQ(q->IsNull(row), (r + c) % 2 != 0) << row;
        }
    }
    EXPECT_EQ(api->gateway.handle_count(velto_gateway::HandleKind::Data), 0);
}

TEST_F(TableEngineTest, IndexColumnsInAnotherOrderGetTheirOwnDomainPosition) {
    const auto table = velto_engines::readTable(api->gateway, {L"j", L"i", L"P"});
    EXPECT_EQ(table->schema()->field(0)->name(), "j");
    // Putting j first changes the order of the columns but not that of the rows: the second row is
    // still I0 with J1. Mixing up the domain positions would swap the two names.
    EXPECT_EQ(strings(*table, "j")[1], "J1");
    EXPECT_EQ(strings(*table, "i")[1], "I0");
}

TEST_F(TableEngineTest, WritesSeveralIdentifiersFromOneNativeTable) {
    auto names = arrow::StringBuilder();
    // The grid has only I0 to I2, so I9 is a new element that the write has to add.
    ASSERT_TRUE(names.AppendValues({"I2", "I9"}).ok());
    auto columns = arrow::StringBuilder();
    ASSERT_TRUE(columns.AppendValues({"J3", "J0"}).ok());
    auto values = arrow::DoubleBuilder();
    ASSERT_TRUE(values.AppendValues({7.0, 8.0}).ok());
    const std::shared_ptr<arrow::Array> value = *values.Finish();
    // P and Q share one value array, and j stands before i, so the write also has to match its
    // index columns by name and not by place.
    const auto table = arrow::Table::Make(
        arrow::schema({arrow::field("j", arrow::utf8()), arrow::field("i", arrow::utf8()),
                       arrow::field("P", arrow::float64()), arrow::field("Q", arrow::float64())}),
        {*columns.Finish(), *names.Finish(), value, value});
    api->gateway.call("write", [&] {
        velto_engines::writeTable(api->gateway, table, {L"j", L"i", L"P", L"Q"}, false, false);
    });
    const auto back = velto_engines::readTable(api->gateway, {L"P", L"Q"});
    // Only the two written rows are left, so the write replaced the grid's earlier values instead
    // of adding to them.
    ASSERT_EQ(back->num_rows(), 2);
    EXPECT_EQ(strings(*back, "i"), (std::vector<std::string>{"I2", "I9"}));
    EXPECT_EQ(strings(*back, "j"), (std::vector<std::string>{"J3", "J0"}));
    EXPECT_EQ(api->gateway.handle_count(velto_gateway::HandleKind::Data), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // The fixture imports Python modules and builds the API object, so the interpreter must start
    // before the first test and live until the last one has ended. This is why the program has its
    // own main.
    py::scoped_interpreter interpreter;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
