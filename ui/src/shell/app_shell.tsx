import { api, config, loadError, needsToken, rules, start } from "../store";
import { RoutedPage } from "../router";
import { Banners } from "./banners";
import { TokenGate } from "./gate";
import { Nav } from "./nav";
import { Toasts } from "./toasts";

export function AppShell() {
  const gate = needsToken.value && api().mode === "http";
  return (
    <>
      {gate ? (
        <TokenGate />
      ) : (
        <div class="layout">
          <Nav />
          <main class="content">
            <Content />
          </main>
        </div>
      )}
      <Toasts />
    </>
  );
}

function Content() {
  const error = loadError.value;
  if (error !== null) {
    return (
      <div class="card error-card" role="alert">
        <h2>Can't reach the proxy</h2>
        <p>{error}</p>
        <button type="button" class="button primary" onClick={() => void start(api())}>
          Try again
        </button>
      </div>
    );
  }
  if (!config.value || !rules.value) return <p class="hint">Loading…</p>;
  return (
    <>
      <Banners />
      <RoutedPage />
    </>
  );
}
