// The page's entry: its modules under js/, in the order they start. Each imports what it uses;
// start.js brings up the shared kit, the Markdown pipeline, the chat list and the open chat,
// chat_panel.js the turns, the composer, the queue and the statistics, and the panels after it
// build on the kit and on the names the earlier ones publish on window.
import "./js/start.js";
import "./js/chat_panel.js";
import "./js/llm_profiles.js";
import "./js/settings.js";
import "./js/manage_panes.js";
import "./js/board.js";
import "./js/trace.js";
import "./js/links.js";
