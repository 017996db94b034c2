import { useState } from "preact/hooks";
import { storeToken } from "../api/token";
import { api, start, tokenRefused } from "../store";
import { ShieldLogo } from "../widgets/icons";

// Shown in a browser when the admin API refused the token (or none was given).
export function TokenGate() {
  const [value, setValue] = useState("");
  return (
    <div class="gate">
      <form
        class="card gate-card"
        onSubmit={(e) => {
          e.preventDefault();
          storeToken(value.trim());
          setValue("");
          void start(api());
        }}
      >
        <div class="gate-brand">
          <ShieldLogo size={36} />
          <h1>Kelp</h1>
        </div>
        <p class="gate-hint">
          Paste the admin token to manage this proxy. Print it on the machine running the proxy with{" "}
          <code>kelp-headless token</code>, or open this page as <code>http://127.0.0.1:8788/?token=…</code>.
        </p>
        {tokenRefused.value && (
          <p class="error-line" role="alert">
            The proxy refused that token. Check that it is the one this proxy prints, and paste it again.
          </p>
        )}
        <label for="admin-token">Admin token</label>
        <input
          id="admin-token"
          class="input mono"
          type="text"
          required
          autoComplete="off"
          autoCapitalize="off"
          spellcheck={false}
          value={value}
          onInput={(e) => setValue((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="button primary">
          Continue
        </button>
      </form>
    </div>
  );
}
