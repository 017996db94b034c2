// The page's sections arrive with the pages themselves; until then it shows its heading so that
// navigation, banners and direct addresses already work.
export default function BehaviorPage() {
  return (
    <section class="page">
      <header class="page-head">
        <h1>Behavior</h1>
      </header>
      <p class="hint">This section is not available in this build yet.</p>
    </section>
  );
}
