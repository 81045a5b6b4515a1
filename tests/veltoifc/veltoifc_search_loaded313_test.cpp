// Runtime discovery in a process that already hosts a 3.13 runtime: it wins
// the search, and the wide 3.14 interface cannot be built over it.
#include <veltoifc/iVelto.h>
#include <veltoifc/iVeltoFactory.h>
#include <veltoifc/iVeltoVariants.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

using namespace veltoifc_2_21;

namespace {

const bool kHosted = dlopen(STUB_ONLY313_DIR "/libvelto.so", RTLD_NOW | RTLD_GLOBAL) != nullptr;

TEST(Hosted313RuntimeSearch, GivesNoInterfaceEvenWithA314InTheFolder) {
    ASSERT_TRUE(kHosted);
    std::string path;
    EXPECT_EQ(iVeltoFactory::Singleton().GetVeltoDllPath(true, STUB_FULL_DIR, path),
              iVeltoFactory::FOUND_LIB_313ASC);
    EXPECT_EQ(path, "libvelto.so");
    EXPECT_EQ(createUnicodeInterface(true, STUB_FULL_DIR), nullptr);
    // Not looking for a hosted runtime, the folder's 3.14 runtime is used.
    EXPECT_NE(createUnicodeInterface(false, STUB_FULL_DIR), nullptr);
}

TEST(Hosted313RuntimeSearch, TheCachedGettersGiveThe313VariantsOnce) {
    ASSERT_TRUE(kHosted);
    iVeltoW* unicode = getUnicodeInterface(true, STUB_FULL_DIR);
    ASSERT_NE(unicode, nullptr);
    EXPECT_NE(dynamic_cast<iVeltoW_uni_313asc*>(unicode), nullptr);
    EXPECT_FALSE(unicode->VeltoIsUnicode());
    EXPECT_NE(dynamic_cast<iVeltoA_UTF8_313asc*>(getUTF8Interface(true, STUB_FULL_DIR)), nullptr);
    EXPECT_NE(dynamic_cast<iVeltoA_CCP_313asc*>(getCCPInterface(true, STUB_FULL_DIR)), nullptr);
    // Later calls do not search: another folder, or none, gives the same object.
    EXPECT_EQ(getUnicodeInterface(false, STUB_MISSING_DIR), unicode);
    EXPECT_EQ(getUnicodeInterface(true, nullptr), unicode);
}

}  // namespace
