import { useState } from "preact/hooks";
import { appName } from "../format";
import { api, status, toast, unreachable } from "../store";

export function Banners() {
  const s = status.value;
  const lost = unreachable.value;
  const [reopening, setReopening] = useState(false);
  if (!s && lost === null) return null;
  if (!s) return <div class="banners">{lostBanner(lost!)}</div>;
  const unprotected = s.desktop_unprotected ?? [];
  const reopen = async () => {
    setReopening(true);
    try {
      await (unprotected[0] === "chatgpt" ? api().interceptionOpenChatgpt() : api().interceptionOpen());
    } catch (e) {
      toast.error((e as Error).message);
    } finally {
      setReopening(false);
    }
  };
  return (
    <div class="banners">
      {lost !== null && lostBanner(lost)}
      {s.restart_required && (
        <div class="banner amber" role="status">
          <span>Some changes take effect after the app restarts.</span>
        </div>
      )}
      {unprotected.length > 0 && (
        <div class="banner red" role="alert">
          <span>
            {appName(unprotected[0])} is open without Kelp, so what you send from it isn't redacted. It probably
            updated and reopened by itself.
          </span>
          <button type="button" class="button small" disabled={reopening} onClick={reopen}>
            {reopening ? "Reopening…" : "Reopen through Kelp"}
          </button>
        </div>
      )}
      {s.listen_error && (
        <div class="banner red" role="alert">
          <span>
            {s.listen_error}. Another program may be using the port; change it under{" "}
            <a href="/providers#gateway">Providers</a> or quit the other program, then restart the app.
          </span>
        </div>
      )}
      {s.ner_error && (
        <div class="banner red" role="alert">
          <span>
            {s.ner_error} Requests are refused until you download its model or turn name detection off, on the{" "}
            <a href="/rules">Rules</a> screen.
          </span>
        </div>
      )}
      {s.config_error && (
        <div class="banner red" role="alert">
          <span>The configuration files have an error, so the previous settings are still in use: {s.config_error}</span>
        </div>
      )}
    </div>
  );
}

// The status stopped answering: the page stays, with what is shown and typed, and clears this as
// soon as the proxy answers again.
function lostBanner(error: string) {
  return (
    <div class="banner red" role="alert" data-testid="unreachable">
      <span>
        Can't reach the proxy ({error}). Changes can't be saved until it answers again; this page reconnects by
        itself.
      </span>
    </div>
  );
}
