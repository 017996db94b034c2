// Every sample value and fixed address the pages show, in one place. Sample addresses use the
// domains reserved for examples, so nothing on screen (or in a screenshot) looks like a real
// person's data.

// The source repositories come from the build's settings (build.mjs --engine-source and
// --extension-source); empty until the project is published, and the pages then link nowhere.
declare const __KELP_ENGINE_SOURCE__: string | undefined;
declare const __KELP_EXTENSION_SOURCE__: string | undefined;

export const links = {
  engineSource: typeof __KELP_ENGINE_SOURCE__ === "string" ? __KELP_ENGINE_SOURCE__ : "",
  extensionSource: typeof __KELP_EXTENSION_SOURCE__ === "string" ? __KELP_EXTENSION_SOURCE__ : "",
  extensionStore: "https://chromewebstore.google.com/search/kelp",
};

export const samples = {
  // Detector description of the e-mail row.
  emailExample: "jane.doe@company.example",
  // The allowlist's example of a domain that covers every address and link at it.
  allowDomain: "example.com",
  // The company proxy shown as the "Proxy URL" row's description.
  proxyUrl: "http://proxy.example.com:3128",
  // What the Test playground starts with: an address, a phone number in parentheses format and a
  // test card number (a well-known test number that passes the checksum).
  playgroundText:
    "Please draft a reply to jane.doe@example.com about invoice 4471 and ask her to call " +
    "(212) 555-0142 if anything is unclear. Test card: 4111 1111 1111 1111",
};
