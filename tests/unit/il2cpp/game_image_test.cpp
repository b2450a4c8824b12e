#include "il2cpp/game_image.h"

#include <gtest/gtest.h>

#include <string_view>

#include "il2cpp/exports.h"
#include "testkit/fake_host.h"
#include "testkit/fake_runtime.h"

namespace corvantile::il2cpp {
namespace {

using testkit::FakeHost;
using testkit::FakeRuntime;

TEST(ImageNameMatches, ComparesIgnoringCaseAndStripsOnlyLowerCaseDllExtensions) {
    struct Case {
        const char* image_name;
        const char* candidate;
        bool matches;
    };
    // The suffix is stripped repeatedly, so "Assembly-CSharp.dll.dll" still matches, but
    // "Gallop.dll.DLL" ends in an upper-case extension and keeps its whole name. Only the image
    // name is stripped: a candidate "Gallop.dll" does not match the image "Gallop".
    const Case cases[] = {
        {"umamusume", "umamusume", true},
        {"UMAMUSUME.dll", "umamusume", true},
        {"umamusume.DLL", "umamusume", false},
        {"Assembly-CSharp.dll.dll", "Assembly-CSharp", true},
        {"assembly-csharp.dll", "Assembly-CSharp", true},
        {"Gallop.dll", "Gallop", true},
        {"Gallop.dll.DLL", "Gallop", false},
        {"Gallop.exe", "Gallop", false},
        {"xGallop.dll", "Gallop", false},
        {"Gallop", "Gallop.dll", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image_name_matches(c.image_name, c.candidate), c.matches) << c.image_name << " / " << c.candidate;
    }
}

class FindGameImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
    }

    const Image* find() {
        ExportTables tables;
        EXPECT_TRUE(tables.init());
        return find_game_image(tables.api());
    }

    FakeRuntime runtime;
};

TEST_F(FindGameImageTest, TriesCandidatesInTheirOwnOrderNotInAssemblyOrder) {
    runtime.add_image("Gallop.dll");
    runtime.add_image("Assembly-CSharp.dll");
    Image* game = runtime.add_image("umamusume.dll");
    EXPECT_EQ(find(), game);
}

TEST_F(FindGameImageTest, FallsBackToTheLaterCandidates) {
    Image* gallop = runtime.add_image("Gallop.dll");
    // Gallop.dll wins only while nothing better is loaded. Once Assembly-CSharp.dll is added
    // behind it, the same search returns that image instead.
    EXPECT_EQ(find(), gallop);
    Image* csharp = runtime.add_image("Assembly-CSharp.dll");
    EXPECT_EQ(find(), csharp);
}

TEST_F(FindGameImageTest, TakesTheFirstMatchingAssemblyOfACandidate) {
    Image* first = runtime.add_image("umamusume.dll");
    // Matches the same candidate because case is ignored, so only assembly order decides between
    // the two.
    runtime.add_image("UMAMUSUME");
    EXPECT_EQ(find(), first);
}

TEST_F(FindGameImageTest, SkipsNullAssembliesImagesAndNames) {
    runtime.add_null_assembly();
    runtime.add_assembly_without_image();
    runtime.add_unnamed_image();
    Image* game = runtime.add_image("umamusume.dll");
    EXPECT_EQ(find(), game);
}

TEST_F(FindGameImageTest, FindsNothingWithoutAMatchingImage) {
    runtime.add_image("umamusume.DLL");
    runtime.add_image("UnityEngine.dll");
    EXPECT_EQ(find(), nullptr);
}

TEST_F(FindGameImageTest, FindsNothingWithoutTheDomain) {
    runtime.add_image("umamusume.dll");
    runtime.domain_available = false;
    EXPECT_EQ(find(), nullptr);
}

TEST_F(FindGameImageTest, SearchesAgainOnEveryCall) {
    runtime.add_image("umamusume.dll");
    ExportTables tables;
    ASSERT_TRUE(tables.init());
    (void)find_game_image(tables.api());
    const std::size_t calls = runtime.calls("il2cpp_image_get_name");
    (void)find_game_image(tables.api());
    EXPECT_EQ(runtime.calls("il2cpp_image_get_name"), 2 * calls);
}

}  // namespace
}  // namespace corvantile::il2cpp
