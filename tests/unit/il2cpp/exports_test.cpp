#include "il2cpp/exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <cstring>
#include <string>
#include <vector>

#include "testkit/fake_host.h"
#include "tests/unit/platform/debugger_echo.h"
#include "testkit/fake_runtime.h"

namespace corvantile::il2cpp {
namespace {

using testkit::FakeHost;
using testkit::FakeRuntime;

// Reads the pointer at the slot's byte offset, so one helper serves both tables. Copying the bytes
// avoids access through a wrongly typed pointer.
void* slot_value(const void* table, const ExportSlot& slot) {
    void* address;
    std::memcpy(&address, static_cast<const unsigned char*>(table) + slot.offset, sizeof address);
    return address;
}

class ExportTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::bind_fake_host();
        FakeHost::instance().reset();
    }
};

TEST_F(ExportTablesTest, InitFillsEverySlotWithTheExportOfItsName) {
    FakeRuntime runtime;
    ExportTables tables;
    ASSERT_TRUE(tables.init());
    EXPECT_TRUE(tables.is_initialized());
    for (const ExportSlot& slot : REQUIRED_EXPORTS) {
        EXPECT_EQ(slot_value(&tables.api(), slot), runtime.export_address(slot.name)) << slot.name;
    }
    ASSERT_TRUE(tables.load_optional_exports());
    for (const ExportSlot& slot : OPTIONAL_EXPORTS) {
        EXPECT_EQ(slot_value(&tables.optional_api(), slot), runtime.export_address(slot.name)) << slot.name;
    }
}

TEST_F(ExportTablesTest, InitFailsWithoutAnyOneRequiredExportAndCanBeRetried) {
    for (const ExportSlot& missing : REQUIRED_EXPORTS) {
        ExportTables tables;
        {
            // The incomplete runtime lives only in this block and is gone before the complete one
            // is created. The same tables object is then used again, which shows that a failed
            // init() leaves it able to succeed later.
            FakeRuntime runtime;
            runtime.remove_export(missing.name);
            EXPECT_FALSE(tables.init()) << missing.name;
            EXPECT_FALSE(tables.is_initialized()) << missing.name;
        }
        FakeRuntime complete;
        EXPECT_TRUE(tables.init()) << "retry after " << missing.name;
    }
}

TEST_F(ExportTablesTest, InitAsksInTableOrderAndStopsAtTheFirstMissingExport) {
    FakeRuntime runtime;
    runtime.remove_export("il2cpp_class_from_name");
    std::vector<std::string> asked;
    // Records each name and passes it on to the fake runtime, so the removed export still comes
    // back as null.
    FakeHost::instance().set_symbol_resolver([&](std::string_view name) {
        asked.emplace_back(name);
        return runtime.export_address(name);
    });
    ExportTables tables;
    EXPECT_FALSE(tables.init());
    std::vector<std::string> expected;
    for (const ExportSlot& slot : REQUIRED_EXPORTS) {
        // The name is added before the break because the missing export is itself asked for;
        // nothing after it is.
        expected.emplace_back(slot.name);
        if (expected.back() == "il2cpp_class_from_name") break;
    }
    EXPECT_EQ(asked, expected);
}

TEST_F(ExportTablesTest, InitDoesNothingOnceTheTableIsPublished) {
    FakeRuntime runtime;
    ExportTables tables;
    ASSERT_TRUE(tables.init());
    int asked = 0;
    // This resolver would fail every lookup, so success with zero questions shows that the
    // published table was kept.
    FakeHost::instance().set_symbol_resolver([&](std::string_view) {
        ++asked;
        return nullptr;
    });
    EXPECT_TRUE(tables.init());
    EXPECT_EQ(asked, 0);
}

TEST_F(ExportTablesTest, OptionalExportsKeepNullsAndReportOnlyThoseStartupNeeds) {
    for (const ExportSlot& missing : OPTIONAL_EXPORTS) {
        FakeRuntime runtime;
        runtime.remove_export(missing.name);
        ExportTables tables;
        EXPECT_EQ(tables.load_optional_exports(), !missing.needed_by_startup) << missing.name;
        for (const ExportSlot& slot : OPTIONAL_EXPORTS) {
            EXPECT_EQ(slot_value(&tables.optional_api(), slot), runtime.export_address(slot.name)) << slot.name;
        }
    }
}

// Start-up needs every required export, and of the optional table only three.
TEST_F(ExportTablesTest, StartupNeedsTheRequiredExportsAndThreeOptionalOnlyOnes) {
    std::vector<std::string> optional_only;
    std::vector<std::string> names;
    for (const RuntimeExport& entry : RUNTIME_EXPORTS) {
        names.emplace_back(entry.name);
        if (entry.table == REQUIRED_TABLE) {
            EXPECT_TRUE(entry.needed_by_startup()) << entry.name;
        }
        if (entry.table == OPTIONAL_TABLE && entry.needed_by_startup()) optional_only.emplace_back(entry.name);
    }
    EXPECT_EQ(optional_only, (std::vector<std::string>{"il2cpp_class_get_fields", "il2cpp_image_get_class_count",
                                                       "il2cpp_image_get_class"}));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "an export listed twice";
    EXPECT_EQ(names.size(), 49u);

    // Among them the exports that start-up has always insisted on.
    for (const std::string_view name :
         {"il2cpp_class_get_fields", "il2cpp_object_get_class", "il2cpp_class_get_methods",
          "il2cpp_image_get_class_count", "il2cpp_image_get_class", "il2cpp_domain_get_assemblies",
          "il2cpp_assembly_get_image", "il2cpp_class_get_method_from_name"}) {
        const auto entry = std::find_if(std::begin(RUNTIME_EXPORTS), std::end(RUNTIME_EXPORTS),
                                        [&](const RuntimeExport& candidate) { return name == candidate.name; });
        ASSERT_NE(entry, std::end(RUNTIME_EXPORTS)) << name;
        EXPECT_TRUE(entry->needed_by_startup()) << name;
    }
}

using ExportTablesDeathTest = ExportTablesTest;

TEST_F(ExportTablesDeathTest, UsingTheRequiredTableBeforeInitStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ExportTables tables;
    EXPECT_DEATH((void)tables.api(), "il2cpp::init\\(\\) not called / failed");
}

// A Windows game has no stderr: the message must also reach the host's log, which is bound by then,
// and an attached debugger.
TEST_F(ExportTablesDeathTest, TheStopMessageAlsoReachesTheHostLogAndTheDebugger) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each channel gets its own prefix and its own death test, so a message arriving through one
    // cannot hide its absence from the other.
    std::vector<std::string> fragments = {"host log: il2cpp::init\\(\\) not called / failed"};
    if (DEBUGGER_OUTPUT_ECHOED) fragments.emplace_back("debugger: il2cpp::init\\(\\) not called / failed");
    for (const std::string& fragment : fragments) {
        EXPECT_DEATH(
            {
                FakeHost::instance().set_log_listener([](const testkit::LoggedLine& line) {
                    // EXPECT_DEATH matches the child's stderr, so the host log line has to be
                    // copied there to be seen.
                    std::fprintf(stderr, "host log: %s\n", line.message.c_str());
                });
                testkit::echo_debugger_output_to_stderr();
                ExportTables tables;
                (void)tables.api();
            },
            fragment);
    }
}

}  // namespace
}  // namespace corvantile::il2cpp
