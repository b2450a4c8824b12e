// The client library in the page as a web app holds it; the browser tests call these steps through
// window.steps. The page's query may hold the client's options as JSON: ?options={...}.
import { CorvantileBridge } from "./corvantile-bridge.js";
import { clientSteps } from "./client_steps.js";

const options = JSON.parse(new URLSearchParams(location.search).get("options") ?? "{}");
window.steps = {
  ...clientSteps(new CorvantileBridge(options)),

  // What a page sees of a handshake the bridge refuses: opened without the subprotocol.
  withoutSubprotocol() {
    return new Promise((resolve) => {
      const seen = [];
      const socket = new WebSocket("ws://127.0.0.1:17823/corvantile/bootstrap");
      socket.onopen = () => seen.push("open");
      socket.onerror = () => seen.push("error");
      socket.onclose = (event) => {
        seen.push(`close ${event.code}`);
        resolve(seen);
      };
    });
  },
};
