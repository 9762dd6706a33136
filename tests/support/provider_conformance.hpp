// The conformance suite every storage runs: one set of checks written once
// against the storage interface, run on each storage with names that trip
// up storages (spaces, quotes, ? < > & +, accents, CJK, ≠) and with the
// list of slots the storage declares Unsupported.
//
// A storage's test file describes its targets and instantiates the suite:
//
//   cloudapi::testing::ConformanceTarget my_target() { ... }
//   TAVRIN_PROVIDER_CONFORMANCE(MyStorage, my_target());
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/provider/api.hpp"

namespace cloudapi::testing {

using cloudapi::vfs::entry::EntryPtr;

// A storage ready for the suite and an empty folder of it to work in.
struct ConformanceSetup {
    vfs::provider::SharedProvider storage;
    EntryPtr workdir;
};

struct ConformanceTarget {
    // Shows in the test names: letters, digits and "_" only.
    std::string name;
    // Builds a fresh storage and work folder; called on the test's thread
    // (not a runtime worker) for every check.
    std::function<ConformanceSetup()> setup;
    // Slot names (as in the interface) the storage leaves Unsupported; the
    // suite checks that each fails with the kind Unsupported, and does not
    // exercise them otherwise.
    std::set<std::string> unsupported;
};

// Names every storage must keep exactly as given.
const std::vector<std::string>& nasty_names();

// The slots the suite can call to check an Unsupported declaration.
const std::vector<std::string>& checkable_slots();

// ---- the checks -------------------------------------------------------------
// Names, copies and the account match.
void check_identity(const ConformanceTarget& target);
// Folders with every nasty name are created and listed under that name.
void check_create_and_list(const ConformanceTarget& target);
// Renaming to each nasty name shows the new name and drops the old.
void check_rename(const ConformanceTarget& target);
// A folder moved into another leaves the first listing for the second.
void check_move(const ConformanceTarget& target);
// Deleted entries leave the listing; the batch delete stops at nothing left.
void check_delete(const ConformanceTarget& target);
// Every declared slot fails with Unsupported.
void check_unsupported_slots(const ConformanceTarget& target);

std::string conformance_test_name(const ::testing::TestParamInfo<ConformanceTarget>& info);

}  // namespace cloudapi::testing

#define TAVRIN_PROVIDER_CONFORMANCE(Suite, ...)                                               \
    class Suite##Conformance : public ::testing::TestWithParam<                               \
                                   ::cloudapi::testing::ConformanceTarget> {};                \
    TEST_P(Suite##Conformance, Identity) { ::cloudapi::testing::check_identity(GetParam()); } \
    TEST_P(Suite##Conformance, CreateAndList) {                                               \
        ::cloudapi::testing::check_create_and_list(GetParam());                               \
    }                                                                                         \
    TEST_P(Suite##Conformance, Rename) { ::cloudapi::testing::check_rename(GetParam()); }     \
    TEST_P(Suite##Conformance, Move) { ::cloudapi::testing::check_move(GetParam()); }         \
    TEST_P(Suite##Conformance, Delete) { ::cloudapi::testing::check_delete(GetParam()); }     \
    TEST_P(Suite##Conformance, UnsupportedSlots) {                                            \
        ::cloudapi::testing::check_unsupported_slots(GetParam());                             \
    }                                                                                         \
    INSTANTIATE_TEST_SUITE_P(Suite, Suite##Conformance, ::testing::Values(__VA_ARGS__),       \
                             ::cloudapi::testing::conformance_test_name)
