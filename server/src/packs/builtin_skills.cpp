/*
 * Keeps five skill documents as raw string literals compiled into the program and hands them out
 * through one fixed table. Each document opens with YAML front matter between two `---` lines and
 * goes on with a Markdown body written as instructions to the agent. The table holds views, not
 * copies; they point at literals with static storage, so they stay valid for the whole run and
 * need no owner. A new skill takes a literal here, a row in the table and a larger array size in
 * both the header and this file.
 */
#include "packs/builtin_skills.hpp"

namespace qyx::packs {

namespace {

// The text starts right after the opening parenthesis so that `---` is its very first line; a line
// break there would put an empty line ahead of the front matter. Quotes, backslashes and
// parentheses need no escaping, and the literal ends only at a closing parenthesis followed by
// SKILL and a quote. This front matter has no short or layer line, and its description uses `>`,
// which keeps one final newline, where the others use `>-`, which drops it.
constexpr std::string_view kUbMode = R"SKILL(---
name: ub-mode
description: >
  Follow the reduced principles when writing or changing code. Every change
  follows First Make it Work, then Then Make it Right, then Follow Practice.
  Use when the user runs /ub-mode or asks for the reduced principles.
---

# ub-mode

Every change goes through three steps, in this order:

1. Make it work.
2. Make it right.
3. Follow practice.

## First Make it Work

### Laziness Protocol
- Do the least that solves the real problem; no speculative features.
- Reuse what the project already has before writing anything new.

### Foundational Thinking
- State the problem in one sentence before touching code.
- Name the inputs, the outputs and the invariants.

### TDD
- Write a failing test that shows the behaviour first.
- Make it pass with the simplest code, then clean up.

### Redesign From First Principles
- When a fix fights the design, question the design, not the symptom.

### Attack the Premise
- Ask whether the task is needed at all and whether it solves the stated goal.

### Subtract Before You Add
- Remove dead code, flags and layers before adding new ones.

### Outcome-Oriented Execution
- Judge progress by working behaviour, not by lines written.

### Build the Lever
- Automate a step you repeat for the third time.

### Architecture
- **Model the Domain**: names in code are the names of the domain.
- **Boundary Discipline**: keep I/O at the edges; the core stays pure.
- **Type System Discipline**: make invalid states unrepresentable.
- **Make Operations Idempotent**: running a step twice gives the same result.
- **Separate Before Serializing Shared State**: split state before you lock it.

## Then Make it Right

### Fix Root Causes
- Find why it broke; never hide a failure behind a retry or a catch-all.

### Sequence work into verifiable units
- Each step ends with something that builds and passes its tests.

### Test Behavior, Not Implementation
- Tests describe what users see; they survive refactoring.

### crapper
- Run crapper and bring every function under a CRAP score of 10.

### dryer
- Run dryer and remove duplication ranked 0.8 or above.

### mutator
- Run mutator: cover what is uncovered, kill surviving mutants, delete dead code.

### Refactoring
- Small steps, tests green after each one; no behaviour change mixed in.

## Practice

### Keep a Log
- Note decisions and open questions as you go.

### Guard the Context Window
- Read only what the task needs; summarise long outputs.

### Worktree Cleanup
- Leave no stray files, branches or temporary folders behind.

### Commit and Push
- Commit small, honest units with messages that say what changed and why.
)SKILL";

// The Goldfish step asks for one subtask per lens, so a feature taken through all five lenses ends
// with one design file and five review files beside it. Adding a lens means changing the list, its
// heading with the number five, and nothing in the workflow, which speaks only of lenses. Tools
// and other skills are mentioned by plain name, which the compiler cannot check, so a rename
// elsewhere has to be carried into this text by hand.
constexpr std::string_view kEgm = R"SKILL(---
name: egm
license: Apache-2.0
description: >-
  Elephant & Goldfish Model (EGM): design first with deep project context
  (Elephant), then stress-test the design with fresh zero-context reviewers
  (Goldfish). Use for features/architecture needing design decisions before
  implementation. Not for tiny, obvious bug fixes.
short: EGM — дизайн с контекстом, ревью свежими Goldfish-субагентами
layer: domain
---

# EGM — Elephant & Goldfish Model

Method source: the upstream EGM repository (Apache-2.0 licence).

Adapted for QYX: EGM is a method skill, not a separate tool harness.

## Core idea
- The **Elephant** drafts the design with the full project context.
- **Goldfish** reviewers see only the design document and the sources it cites, nothing else.
- A human approves the design before any implementation starts.

## Artifacts (artifact-first)
- `concepts_brief.md`: the problem, goals, non-goals and constraints.
- `docs/designs/`: one design file per feature.
- `SITEMAP.md`: where each design and its reviews live.
- Review reports, one per lens, beside the design they review.

## Workflow
1. Brainstorm with the human: goals, constraints, open questions.
2. Draft the design section by section; confirm each section before the next.
3. Goldfish review: run `spawn_subtask` once per lens, each with a fresh reviewer that gets
   only the design document and the named sources.
4. Resolve every finding with the human: accept, change the design, or record why not.
5. Implement only after the human approves the final design.

## Five review lenses
1. **Zoom out**: does the design solve the stated problem, and is it the simplest way?
2. **Comprehension**: can a newcomer follow it without asking?
3. **Design critique**: failure modes, edge cases, coupling, data flow.
4. **Intermediate zoom out**: do the parts still fit together after the changes?
5. **Implementation readiness**: are the tasks, interfaces and tests clear enough to start?

## Execution constraints
- A Goldfish reviewer never gets the conversation history.
- One lens per reviewer; do not merge lenses.
- Keep each review report short: findings, severity, suggested change.
- Do not write production code while the design is not approved.

## EGM project layout
```
concepts_brief.md
SITEMAP.md
docs/designs/<feature>.md
docs/designs/<feature>.review-<lens>.md
```

## Interaction with the rest of QYX
- Track the steps with `todo_write`.
- Implementation follows the coding skill once the design is approved.
- For HTTP APIs, combine with the api-dev skill.
)SKILL";

// The rule that nothing is published or sent without human approval stands in three places: the
// description, the non-negotiable rules and the approval gate. The ban on invented numbers is
// likewise repeated in the description, the rules and the quality gate. Change such a rule in all
// its places, or the document contradicts itself. The `>-` folds the description's lines into one
// line joined by spaces, so its line breaks here carry no meaning.
constexpr std::string_view kMarketing = R"SKILL(---
name: marketing
license: MIT
description: >-
  Marketing workflows: competitor research, positioning, content calendars,
  social posts, SEO briefs, ad copy, email sequences, cold outreach, short-form
  video scripts, community posts, repurposing, and approval-gated publishing.
  Use for marketing/content tasks. Never publish or send without explicit human
  approval; never invent metrics or testimonials.
short: Маркетинг — research/контент/реклама/email/видео, с approval-gate
layer: domain
---

# Marketing

Adapted from an upstream marketing skill repository (MIT licence).

One umbrella skill: pick the workflow the task needs; do not run all of them.

## Non-negotiable rules
- Never publish, post or send anything without explicit human approval.
- Never invent facts, numbers, metrics, quotes or testimonials.
- Brand voice first: read the brand notes before writing.
- Save artifacts under `docs/marketing/`.
- Respect each platform's limits (length, format, image sizes).
- Privacy: no personal data of customers in drafts or prompts.

## Workflows
1. **Competitor research**: who they are, positioning, pricing, channels; sources cited.
2. **Content calendar**: themes, channels, dates, owners.
3. **Repurposing**: one source piece into channel-sized variants.
4. **SEO content brief**: intent, keywords, outline, internal links.
5. **Ad copy**: headlines and bodies in variants, within platform limits.
6. **Email sequences**: goal, audience, subject lines, timing.
7. **Cold outreach**: short, personal, one clear ask.
8. **Short-form video**: hook, script, shot list, captions.
9. **Community posts**: native tone of the community, no hard sell.
10. **Video and montage**: structure, cuts, music and caption notes.

## Quality gate before delivery
- Facts checked against sources; no invented numbers.
- Voice matches the brand notes.
- Platform limits respected.
- Call to action present and clear.

## Approval gate
Before any publish or send, show the human:
1. Channel and account.
2. Final copy.
3. Audience and volume.
4. Time and time zone.
5. Rollback procedure.
)SKILL";

// The text sets an order of fallbacks: the `mcp_autocad__` tools first, then the same tools found
// with `mcp_list` and called through `local_tool`, and scripted COM last. The ESC rule appears in
// the description, the hard rules and the working pattern, so an edit has to touch all three. The
// short line holds Cyrillic text, which takes more than one byte per letter in UTF-8, so the
// view's size() is a byte count and not a number of characters.
constexpr std::string_view kAutocad = R"SKILL(---
name: autocad
license: internal
description: >-
  AutoCAD automation via the autocad MCP server or COM: drawing, layers, walls,
  doors, windows, furniture, dimensions, text, verification and saving. Use for
  AutoCAD/DWG/DXF/COM tasks. Prefer MCP tools over ad-hoc COM; always ESC after
  commands and save with a verified path.
short: AutoCAD — MCP/COM, ESC, слои, проверка, сохранение
layer: domain
---

# AutoCAD

Work through the autocad MCP server. Use scripted COM only as a fallback, with short time-outs.

## Hard rules
1. Send ESC after every command sequence.
2. Use late-bound COM dispatch.
3. Never run a line-type or layer command without its argument.
4. No 180-second blind command: use time-outs of 20 to 60 s.
5. Verify by reading the entities back.
6. Save to an explicit path and verify the file.
7. Prefer the `mcp_autocad__NAME` tools; otherwise find them with `mcp_list` and call them through `local_tool`.
8. Use batch tools for repeated geometry.
9. Screenshots only as a supplement to reading entities.

## Working pattern
1. Establish state: open document, layers, units.
2. ESC.
3. Draw in verified batches, then save.
4. On a COM failure: recover, then retry once with a smaller operation.
)SKILL";

// Describes a workflow by the names of its tools and files: the `.qyx/spec` folder, one
// constitution.md for the project and the other files per slug. Of the six feature steps, three
// name a `spec_` tool, and the rest are given as plain steps. These names are ordinary text here,
// so a change to a tool or file name must be repeated by hand. It also points to egm for design
// review, which ties it to that skill's name.
constexpr std::string_view kSpecKit = R"SKILL(---
name: spec-kit
license: MIT
description: >-
  Native spec-driven development in QYX: project constitution, specify, plan,
  tasks, implement, converge; plus bug assess/fix/test and idea assessment. Use
  when a feature needs a written spec and verification gates before code. Not
  for tiny one-line fixes.
short: Spec-Kit native — constitution/spec/plan/tasks/converge/bug/assess
layer: domain
---

# Spec-Kit (native)

The spec workflow is built into the server. Its files live in the project's `.qyx/spec` folder:
`constitution.md`, and per slug `spec.md`, `plan.md`, `tasks.md`, `converge.md`, `bug.md`,
`assessment.md`.

Use egm for design review; use this skill for the artifacts and the gates.

## Feature workflow
1. `spec_constitution`: the project's principles.
2. `spec_create` with kind feature: the spec.
3. Plan.
4. Tasks.
5. Implement.
6. `spec_converge`: verdict converged, partial or failed.

## Bug workflow
1. Assess: reproduce and describe.
2. Fix at the cause.
3. Test: a test that failed before and passes now.

## Idea assessment
Decide go, clarify or stop, with the reasons.

## Rules
- Only checked boxes count.
- Convergence needs the spec, the plan, the criteria, all tasks done and passing commands.
- Never invent results.
)SKILL";

}  // namespace

// Returns a reference to the one table, so callers may keep it or the views in it without copying
// the texts. The name in each row repeats the `name:` line of its document, and nothing here
// checks that the two agree, so change them together.
const std::array<BuiltinSkill, 5>& builtin_skills() {
  // Built once, even if several threads make the first call together. The outer braces are for
  // std::array and the inner ones for the array inside it. A sixth row fails to compile until the
  // size grows, while a size of six with five rows would compile and leave a last entry with empty
  // name and text.
  static const std::array<BuiltinSkill, 5> skills = {{
      {"ub-mode", kUbMode},
      {"egm", kEgm},
      {"marketing", kMarketing},
      {"autocad", kAutocad},
      {"spec-kit", kSpecKit},
  }};
  return skills;
}

}  // namespace qyx::packs
