// The page's entry: every module under js/, in the order they start, so the browser fetches them
// all at once rather than one import level after another. Each module imports what it uses, and
// the list keeps that order: a module comes after those it imports. core.js to start.js bring up
// the shared kit, the Markdown pipeline, the chat list and the open chat; kit.js to
// chat_panel.js the turns, the composer, the queue and the statistics; the panels after them
// build on kit.js and on the names the earlier ones publish on window.
import "./js/core.js";
import "./js/diagrams.js";
import "./js/markdown.js";
import "./js/chat_list.js";
import "./js/thread.js";
import "./js/local_api.js";
import "./js/tool_rows.js";
import "./js/work_cards.js";
import "./js/chat_view.js";
import "./js/start.js";
import "./js/kit.js";
import "./js/composer.js";
import "./js/stats.js";
import "./js/queue.js";
import "./js/turns.js";
import "./js/chat_panel.js";
import "./js/chat_params.js";
import "./js/llm_profiles.js";
import "./js/explorer.js";
import "./js/settings.js";
import "./js/manage_panes.js";
import "./js/board.js";
import "./js/chat_tools.js";
import "./js/spec_window.js";
import "./js/trace.js";
import "./js/links.js";
import "./js/update_chip.js";
import "./js/graph_overlay.js";
