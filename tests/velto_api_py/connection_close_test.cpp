// A connection over a runtime that lacks "VeltoProjectClose" (an older or partial runtime):
// destroying it never raises or terminates, it says why on standard error; close() raises.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "velto_api_py/velto_api.h"

namespace py = pybind11;

namespace {

TEST(ConnectionClose, TheDestructorReportsAFailedCloseAndGoesOn) {
    auto api = std::make_unique<VeltoAPI>(STUB_NOCLOSE_DIR, L"\"stub.json\"", py::none(), false);
    testing::internal::CaptureStderr();
    api.reset();
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.rfind("Error closing project: ", 0), 0U) << error;
    EXPECT_NE(error.find("VeltoProjectClose"), std::string::npos) << error;
}

TEST(ConnectionClose, CloseRaisesTheFailureAndTheConnectionIsClosedAfterwards) {
    VeltoAPI api(STUB_NOCLOSE_DIR, L"\"stub.json\"", py::none(), false);
    EXPECT_THROW(api.close(), std::exception);
    EXPECT_TRUE(api.is_closed());
    api.close();  // idempotent, and nothing left for the destructor
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const py::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
