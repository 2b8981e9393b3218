import { answer } from "./known.js";

// Tests read these to see which scripts ran and what the page could do.
window.moduleRan = answer === 42;

// A script added at run time holds no admitted hash, so it must not run.
const injected = document.createElement("script");
injected.textContent = "window.injectedRan = true;";
document.head.appendChild(injected);

try {
    window.evalRan = eval("true");
} catch (e) {
    window.evalRan = false;
}
document.getElementById("attr").click();
window.pageReady = true;
