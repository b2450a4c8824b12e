// A browser's plan from the socket to the game and back: the bridge thread on an ephemeral loopback
// port hands the plan to the coordinator, the pump body runs the drivers on this thread (the game's
// main thread here), and the reports and the new observation reach the browser.
#include <map>
#include <memory>

#include "bridge/protocol.h"
#include "bridge/server.h"
#include "selection/selection_pump.h"
#include "testkit/bridge_session.h"
#include "testkit/ws_client.h"
#include "tests/unit/selection/driver_fixture.h"

namespace corvantile::selection {
namespace {

using testkit::CareerStartScreen;
using testkit::WsClient;

// In the WebSocket protocol this first byte sets the final-fragment bit, 0x80, and opcode 1 for
// text, so each message is sent as one unfragmented frame.
constexpr std::uint8_t TEXT_FRAME = 0x81;

class BridgeRoundTripTest : public DriverFixture {
public:
    void SetUp() override {
        DriverFixture::SetUp();
        install_trainee_resolver();
        install_parent_resolver();
        // No plug-in start-up runs in this fixture, so the readiness flags are raised by hand.
        for (auto flag : {&host::ProcessFlags::trainee_resolver_ready, &host::ProcessFlags::parent_resolver_ready,
                          &host::ProcessFlags::core_pumps_ready, &host::ProcessFlags::all_pumps_ready,
                          &host::ProcessFlags::pumps_enabled, &host::ProcessFlags::succession_show_ready,
                          &host::ProcessFlags::succession_hide_ready, &host::ProcessFlags::rental_fields_ready}) {
            host::write_flag(flags.*flag, true);
        }
        const il2cpp::Method* getter = runtime.method(career.hooks.step_base, "get_ViewController", 0);
        const il2cpp::Method* step_ui = runtime.method(career.hooks.view_controller, "GetStepUI", 1);
        // The record holds each compiled code address next to the method it came from: first the
        // getter's pair, then the step UI's.
        context.store({career.hooks.view_controller, il2cpp::compiled_code(getter), getter,
                       il2cpp::compiled_code(step_ui), step_ui});
        // The first callback only counts requests. Nothing runs the pump on its own, so the test
        // decides when the drivers act and on which thread.
        coordinator.link_game({[this] { ++pump_requests; }, [this] { return screen.current_step() != nullptr; }});
        // Shown before any browser connects, which is why the first selection.screen message in
        // the test already says active.
        screen.shown(view.succession_step);

        Result<std::unique_ptr<bridge::BridgeServer>> created = bridge::BridgeServer::create(bridge_context);
        ASSERT_TRUE(created) << created.error();
        server = std::move(*created);
        // Port 0 lets the system pick a free port, so parallel test runs do not collide.
        Result<platform::Socket> listener = platform::listen_on_loopback(0, bridge::LISTEN_BACKLOG);
        ASSERT_TRUE(listener) << listener.error();
        // Read before the listener is moved into the bridge thread on the next line; afterwards
        // this object no longer owns the socket.
        port = *listener->local_port();
        Result<bridge::BridgeThread> started = bridge::BridgeThread::start(*server, std::move(*listener));
        ASSERT_TRUE(started) << started.error();
        // The optional stays empty if an assertion above ends SetUp early, so there is then no
        // thread to stop.
        thread.emplace(std::move(*started));
    }

    WsClient open_session() const { return testkit::value_or_throw(testkit::open_session(port)); }
    static nlohmann::json read_message(WsClient& client) {
        return testkit::value_or_throw(testkit::read_message(client));
    }

    host::ProcessFlags flags;
    CardSelectContextRecord context;
    SelectionPump pump{trainee, parents, guests, screen, context, flags};
    // Atomic because the test thread polls the count while the bridge thread is handing over a
    // plan.
    std::atomic<int> pump_requests{0};
    CareerStartScreen view = career.new_screen({100101, 100201}, 100101);

    bridge::SessionGate gate;
    bridge::PairTicketStore tickets;
    // Keeps references to members declared above it, so the order of declaration matters here.
    bridge::BridgeContext bridge_context{store, coordinator, flags, gate, tickets};
    std::unique_ptr<bridge::BridgeServer> server;
    std::optional<bridge::BridgeThread> thread;  // destroyed first: stops and joins the thread
    std::uint16_t port = 0;
};

TEST_F(BridgeRoundTripTest, APlanFromTheBrowserIsSelectedInTheGameAndReportedBack) {
    il2cpp::Object* seven = game.add_trained_chara_data(7);
    il2cpp::Object* rented = game.new_trained_chara_data(8, 900);
    career.set_rentals(view.entry, {rented}, {career.new_rental_user(900, u"Mina")});

    WsClient client = open_session();
    EXPECT_EQ(read_message(client)["type"], "hello");
    const nlohmann::json screen_message = read_message(client);
    EXPECT_EQ(write_json(screen_message), R"({"payload":{"active":true},"type":"selection.screen","v":1})");

    ASSERT_TRUE(client.send_frame(
        TEXT_FRAME,
        R"({"v":1,"type":"selection.plan","payload":{"revision":12,"trainee":{"card_id":100201,"base_chara_id":1002},)"
        R"("parents":{"a":{"trained_chara_id":7,"source":"owned"},)"
        R"("b":{"trained_chara_id":8,"owner_viewer_id":900,"source":"rental"}}}})"));
    ASSERT_TRUE(testkit::wait_until(
        [this] { return pump_requests.load() > 0 && coordinator.parents().lock().pending().has_value(); }));

    rental_capture = capture::ScreenGuests{R"([{"_corvantile_owner_viewer_id":900,"trained_chara_id":8}])", 1};
    pump.run();  // the host runs the requested pump on the game's main thread
    EXPECT_EQ(career.entered_card(view.entry), 100201);
    EXPECT_EQ(career.parent_in_slot(view.entry, 1), seven);
    EXPECT_EQ(career.parent_in_slot(view.entry, 2), rented);

    // The bridge sends as changes happen, so an observation from the middle of the pump may come
    // first; the last message of each kind is the one that counts.
    std::map<std::string, nlohmann::json> received;  // by type, and target for reports
    const auto complete = [&] {
        return received.size() == 4 && received["selection.observed"]["parents"]["b"].is_object();
    };
    while (!complete()) {
        const nlohmann::json message = read_message(client);
        std::string key = message["type"].get<std::string>();
        if (key == "selection.status") key += "/" + message["payload"]["target"].get<std::string>();
        received[key] = message["payload"];
    }
    EXPECT_EQ(received["selection.status/trainee"]["state"], "selected");
    EXPECT_EQ(received["selection.status/trainee"]["revision"], 12);
    EXPECT_EQ(received["selection.status/parents"]["state"], "selected");
    EXPECT_EQ(received["selection.status/parents"]["revision"], 12);
    const nlohmann::json observed_payload = received["selection.observed"];
    EXPECT_EQ(observed_payload["trainee"]["card_id"], 100201);
    EXPECT_EQ(observed_payload["owned_trainee_card_ids"], nlohmann::json::array({100101, 100201}));
    EXPECT_EQ(observed_payload["parents"]["a_trained_chara_id"], 7);
    EXPECT_EQ(observed_payload["parents"]["b"]["owner_viewer_id"], 900);
    // The screen's rental list went into the snapshot for the browser.
    EXPECT_EQ(write_json(received["veterans.snapshot"]["guest_chara_array"]), rental_capture->text);
}

}  // namespace
}  // namespace corvantile::selection
