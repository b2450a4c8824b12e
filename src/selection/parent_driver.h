#pragma once
// The parent driver: on the game's main thread it reads which two trained characters the
// career-start succession screen holds, reports them, and hands the pending parents request to the
// screen through its own decision method, reading the slots back afterwards. It also tells the
// screen guest capture (capture/succession_guests.h) where the shown screen keeps its rental lists.
//
//     ParentResolver   classes, offsets and methods found by name once at start-up
//     ParentDriver     the parent step of the pump and the exact-parents operation

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/guest_capture.h"
#include "capture/succession_guests.h"
#include "game/succession_screen.h"
#include "host/process_flags.h"
#include "host/step_result.h"
#include "il2cpp/api.h"
#include "il2cpp/lookups.h"
#include "il2cpp/trained_chara.h"
#include "selection/coordinator.h"
#include "support/result.h"

namespace corvantile::selection {

// ---- reasons of parents "selection.status" reports ----------------------------------------------
inline constexpr std::string_view REASON_PARENT_STATE_UNAVAILABLE = "parent_state_unavailable";
inline constexpr std::string_view REASON_GUEST_OWNER_UNAVAILABLE = "guest_owner_unavailable";
inline constexpr std::string_view REASON_PARENT_A_NOT_OWNED = "parent_a_not_owned";
inline constexpr std::string_view REASON_PARENT_B_NOT_OWNED = "parent_b_not_owned";
inline constexpr std::string_view REASON_UNEXPECTED_TRAINED_CHARA_CLASS = "unexpected_trained_chara_class";
inline constexpr std::string_view REASON_SELECTED_PARENT_IDENTITY_UNAVAILABLE = "selected_parent_identity_unavailable";
inline constexpr std::string_view REASON_GUEST_PARENT_IDENTITY_MISMATCH = "guest_parent_identity_mismatch";
inline constexpr std::string_view REASON_SELECTION_METHOD_UNAVAILABLE = "selection_method_unavailable";
inline constexpr std::string_view REASON_PARENT_STATE_UNAVAILABLE_AFTER = "parent_state_unavailable_after_selection";
inline constexpr std::string_view REASON_PARENT_A_NOT_APPLIED = "parent_a_selection_not_applied";
inline constexpr std::string_view REASON_PARENT_B_NOT_APPLIED = "parent_b_selection_not_applied";
// REASON_EVENT_RENTAL_DISABLED (reports.h) is raised here too, for a wanted event-rental slot.

// What the parent resolver found; complete once installed.
struct ParentLayout {
    il2cpp::Class* step_class = nullptr;           // Gallop.SingleModeStartStepSuccessionSelect
    il2cpp::Class* parts_class = nullptr;          // Gallop.PartsSingleModeStartSuccessionSelect
    il2cpp::Class* entry_class = nullptr;          // Gallop.SingleModeStartViewController/EntryInfo
    il2cpp::Class* trained_chara_class = nullptr;  // Gallop.WorkTrainedCharaData/TrainedCharaData
    std::size_t parts_offset = 0;                  // _partsSuccessionSelect of the step
    std::size_t entry_offset = 0;                  // _entryInfo of the parts
    std::size_t first_parent_offset = 0;           // SuccessionTrainedChara_First of the entry
    std::size_t second_parent_offset = 0;          // SuccessionTrainedChara_Second
    std::size_t rental_users_offset = 0;           // RentalUserInfoArray
    std::size_t rental_parents_offset = 0;         // RentalTrainedCharaArray
    std::size_t event_users_offset = 0;            // EventRentalUserInfoArray
    std::size_t event_parents_offset = 0;          // EventRentalTrainedCharaArray
    std::size_t id_offset = 0;                     // _id of the trained character (obscured 32-bit)
    std::size_t owner_offset = 0;                  // _ownerViewerId (obscured 64-bit)
    il2cpp::CompiledMethod decide{};               // OnDecideSuccession(Boolean, TrainedCharaData, Boolean)
};

class ParentResolver {
public:
    // The work data's Get(Int32, Boolean) goes into `lookup_method` once its signature is checked.
    explicit ParentResolver(il2cpp::TrainedCharaGetMethod& lookup_method) : lookup_method_(lookup_method) {}

    // The start-up step: resolves everything once, under the install mutex, and says how it went.
    std::string install();
    bool installed() const { return installed_.load(std::memory_order_acquire); }
    // Complete only once installed() is true; written before installed and never again.
    const ParentLayout& layout() const { return layout_; }
    const il2cpp::TrainedCharaGetMethod& lookup_method() const { return lookup_method_; }

private:
    Result<std::string> resolve();

    std::mutex install_mutex_;
    ParentLayout layout_;
    il2cpp::TrainedCharaGetMethod& lookup_method_;
    std::atomic<bool> installed_{false};
};

ParentResolver& parent_resolver();
// Start-up's parent resolver step: ready once the resolver is installed, with its text. Installing
// checks every offset of the layout, the two rental array offsets among them, so a ready step also
// means the rental fields are ready.
host::StepResult install_parent_resolver();

// How an exact-parents attempt ended: Selected, or NotOwned / Error with the reason.
struct ParentOutcome {
    ReportState state = ReportState::Error;
    std::string reason;
};

class ParentDriver {
public:
    ParentDriver(const ParentResolver& resolver, ParentSelectionState& requests, ObservedSelection& observed,
                 const game::SuccessionScreen& screen, const capture::RentalOwnerIndex& rental_owners)
        : resolver_(resolver),
          requests_(requests),
          observed_(observed),
          screen_(screen),
          rental_owners_(rental_owners) {}

    // The parents driver's part of a pump's parent step, on the shown succession step (main thread).
    void pump_parents();

    // Whether the resolver's layout may be read, as for the trainee driver.
    bool resolver_installed() const { return resolver_.installed(); }

    // The shown step's rental lists, for the screen guest capture (main thread); nothing before the
    // resolver is installed, while no step is shown or when the step's entry cannot be read.
    std::optional<capture::SuccessionRentalLists> shown_rental_lists() const;

    // Hands each wanted slot that is not yet in place to the screen and verifies both slots after.
    ParentOutcome apply_exact_parents(il2cpp::Object* step, const ParentSelection& wanted) const;
    // The two slots the screen holds now.
    Result<ObservedParents> read_current_parents(il2cpp::Object* step) const;
    // Where a trained character object comes from: owned, a friend's rental or an event rental.
    Result<ParentTarget> identify_parent(il2cpp::Object* entry, il2cpp::Object* trained_chara) const;

private:
    Result<il2cpp::Object*> resolve_entry(il2cpp::Object* step) const;
    // The work data's own trained character of that id, or null (also when the game raised).
    il2cpp::Object* lookup_owned(std::int32_t trained_chara_id) const;
    Result<std::int32_t> read_id(il2cpp::Object* trained_chara) const;
    Result<std::int64_t> read_owner(il2cpp::Object* trained_chara) const;
    Result<bool> array_holds(il2cpp::Object* entry, std::size_t array_offset, il2cpp::Object* trained_chara) const;
    std::optional<ParentTarget> slot_in_place(il2cpp::Object* entry, std::size_t slot_offset) const;
    il2cpp::Object* find_rental(il2cpp::Object* entry, std::int32_t trained_chara_id, std::int64_t owner) const;
    // What one wanted slot ('A' or 'B') needs: nothing (not wanted or in place), the object to hand
    // to the screen, or the end of the apply.
    struct SlotChoice {
        il2cpp::Object* trained_chara = nullptr;
        std::optional<ParentOutcome> ended;
    };
    SlotChoice choose_slot(il2cpp::Object* entry, char letter, const std::optional<ParentTarget>& wanted,
                           const std::optional<ParentTarget>& current) const;
    // Hands the chosen object to the screen's decision method; nothing when the call returned.
    std::optional<ParentOutcome> decide_slot(il2cpp::Object* step, char letter, il2cpp::Object* trained_chara) const;
    void observe_current_parents(il2cpp::Object* step);

    const ParentResolver& resolver_;
    ParentSelectionState& requests_;
    ObservedSelection& observed_;
    const game::SuccessionScreen& screen_;
    const capture::RentalOwnerIndex& rental_owners_;
};

ParentDriver& parent_driver();

}  // namespace corvantile::selection
