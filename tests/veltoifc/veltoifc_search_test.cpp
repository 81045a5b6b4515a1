// Runtime discovery in a process that has loaded no runtime library, so that
// only the folder can supply one.
#include <veltoifc/iVelto.h>
#include <veltoifc/iVeltoFactory.h>
#include <veltoifc/iVeltoVariants.h>

#include <gtest/gtest.h>

#include <string>

using namespace veltoifc_2_21;

namespace {

iVeltoFactory& factory = iVeltoFactory::Singleton();

TEST(RuntimeSearch, NothingReachableByBareName) {
    std::string path = "stale";
    EXPECT_EQ(factory.FindLibVeltoInCurrentModules(path), iVeltoFactory::FOUND_NONE);
    EXPECT_EQ(path, "");
    EXPECT_EQ(factory.FindLibVeltoViaTrialAndError(nullptr, path), iVeltoFactory::FOUND_NONE);
    EXPECT_EQ(path, "libvelto.so");
    EXPECT_EQ(createUnicodeInterface(true, nullptr), nullptr);
    // The loader's reason for every name tried, in order: the bare names by
    // the hosted search, then again without a folder.
    const std::string reasons = lastLoadFailure();
    const std::string missing = ": cannot open shared object file: No such file or directory";
    EXPECT_EQ(reasons, "libvelto3.so" + missing + "; libvelto.so" + missing + "; libvelto3.so" +
                           missing + "; libvelto.so" + missing);
}

TEST(RuntimeSearch, TheFolderIsTriedFor314First) {
    std::string path;
    EXPECT_EQ(factory.GetVeltoDllPath(true, STUB_BOTH_DIR, path), iVeltoFactory::FOUND_LIB_314);
    EXPECT_EQ(path, STUB_BOTH_DIR "/libvelto3.so");

    ASSERT_EQ(createUnicodeInterface(true, STUB_MISSING_DIR), nullptr);
    ASSERT_NE(lastLoadFailure(), "");
    auto velto = createUnicodeInterface(true, STUB_BOTH_DIR);
    ASSERT_NE(velto, nullptr);
    // The bare names failed, but the search found a runtime: nothing to tell.
    EXPECT_EQ(lastLoadFailure(), "");
    int handle = 0;
    EXPECT_EQ(velto->ProjectOpen(L"p", &handle), 1);
    EXPECT_EQ(handle, 316);
}

TEST(RuntimeSearch, Only313InTheFolderGivesNoInterface) {
    std::string path;
    EXPECT_EQ(factory.GetVeltoDllPath(true, STUB_ONLY313_DIR, path),
              iVeltoFactory::FOUND_LIB_313ASC);
    EXPECT_EQ(path, STUB_ONLY313_DIR "/libvelto.so");
    EXPECT_EQ(createUnicodeInterface(true, STUB_ONLY313_DIR), nullptr);
    const std::string reasons = lastLoadFailure();
    EXPECT_NE(reasons.find(STUB_ONLY313_DIR "/libvelto3.so: cannot open shared object file"),
              std::string::npos)
        << reasons;
    EXPECT_NE(reasons.find(STUB_ONLY313_DIR "/libvelto.so: a runtime of generation 3.13"),
              std::string::npos)
        << reasons;
}

TEST(RuntimeSearch, AFolderWithoutRuntimeKeepsTheLastNameTried) {
    std::string path;
    EXPECT_EQ(factory.GetVeltoDllPath(false, STUB_MISSING_DIR, path), iVeltoFactory::FOUND_NONE);
    EXPECT_EQ(path, STUB_MISSING_DIR "/libvelto.so");
    EXPECT_EQ(createUnicodeInterface(true, STUB_MISSING_DIR), nullptr);
    const std::string reasons = lastLoadFailure();
    const auto first = reasons.find(STUB_MISSING_DIR "/libvelto3.so: cannot open");
    const auto second = reasons.find(STUB_MISSING_DIR "/libvelto.so: cannot open");
    ASSERT_NE(first, std::string::npos) << reasons;
    ASSERT_NE(second, std::string::npos) << reasons;
    EXPECT_LT(first, second);
    // The folder is used unchanged: an empty one means the file system root.
    EXPECT_EQ(factory.GetVeltoDllPath(false, "", path), iVeltoFactory::FOUND_NONE);
    EXPECT_EQ(path, "/libvelto.so");
}

TEST(RuntimeSearch, EveryCallBuildsANewInterface) {
    auto first = createUnicodeInterface(true, STUB_FULL_DIR);
    auto second = createUnicodeInterface(true, STUB_FULL_DIR);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
}

TEST(RuntimeSearch, TheCachedGettersKeepWhatTheyFound) {
    // Nothing found: nothing is cached, and the next call searches again.
    EXPECT_EQ(getCCPInterface(false, STUB_MISSING_DIR), nullptr);
    EXPECT_NE(lastLoadFailure(), "");
    iVeltoA* ccp = getCCPInterface(false, STUB_FULL_DIR);
    EXPECT_NE(dynamic_cast<iVeltoA_CCP_314*>(ccp), nullptr);
    EXPECT_EQ(lastLoadFailure(), "");
    EXPECT_EQ(getCCPInterface(false, STUB_MISSING_DIR), ccp);

    iVeltoA* utf8 = getUTF8Interface(false, STUB_FULL_DIR);
    EXPECT_NE(dynamic_cast<iVeltoA_UTF8_314*>(utf8), nullptr);
    iVeltoW* unicode = getUnicodeInterface(false, STUB_FULL_DIR);
    EXPECT_NE(dynamic_cast<iVeltoW_uni_314*>(unicode), nullptr);
    int handle = 0;
    EXPECT_EQ(unicode->ProjectOpen(L"p", &handle), 1);
    EXPECT_EQ(handle, 314);
    // The shared interfaces of createUnicodeInterface are not the cached one.
    EXPECT_NE(createUnicodeInterface(false, STUB_FULL_DIR).get(), unicode);
}

}  // namespace
