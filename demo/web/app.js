// Chat page: one WebSocket to the demo host. Everything that arrives is untrusted text and is
// only ever put into the page with textContent, never parsed as HTML.
"use strict";

const log = document.getElementById("log");
const statusBox = document.getElementById("status");
const form = document.getElementById("send");
const nameInput = document.getElementById("name");
const lineInput = document.getElementById("line");
const button = form.querySelector("button");

nameInput.value = localStorage.getItem("sarvik-demo-name") ||
  "guest-" + Math.floor(Math.random() * 9000 + 1000);

function add(kind, who, text) {
  const li = document.createElement("li");
  li.className = kind;
  if (who !== null) {
    const span = document.createElement("span");
    span.className = "who";
    span.textContent = who;
    li.appendChild(span);
  }
  li.appendChild(document.createTextNode(text));
  log.appendChild(li);
  li.scrollIntoView({ block: "end" });
}

function setOnline(online, text) {
  statusBox.textContent = text;
  statusBox.className = "status " + (online ? "online" : "offline");
  button.disabled = !online;
}

let me = null;
const wsUrl = "ws://" + location.hostname + ":" + window.SARVIK_DEMO.wsPort + "/";
const ws = new WebSocket(wsUrl);

ws.addEventListener("open", () => {
  setOnline(true, "online");
  ws.send("/join " + nameInput.value);
});

ws.addEventListener("close", () => {
  setOnline(false, "offline");
  add("notice", null, "Connection closed.");
});

ws.addEventListener("message", (event) => {
  let m;
  try {
    m = JSON.parse(event.data);
  } catch (e) {
    return;
  }
  switch (m.kind) {
    case "welcome":
      me = m.name;
      nameInput.value = m.name;
      add("notice", null, "You are " + m.name + ". " + m.count + " online.");
      break;
    case "join":
      add("notice", null, m.name + " joined. " + m.count + " online.");
      break;
    case "leave":
      add("notice", null, m.name + " left. " + m.count + " online.");
      break;
    case "rename":
      if (m.old === me) me = m.name;
      add("notice", null, m.old + " is now " + m.name + ".");
      break;
    case "chat":
      add(m.name === me ? "chat mine" : "chat", m.name, m.text);
      break;
  }
});

form.addEventListener("submit", (event) => {
  event.preventDefault();
  if (ws.readyState !== WebSocket.OPEN) return;
  const name = nameInput.value.trim();
  if (name && name !== me) {
    localStorage.setItem("sarvik-demo-name", name);
    ws.send("/name " + name);
  }
  const line = lineInput.value;
  if (line.trim() !== "") ws.send(line);
  lineInput.value = "";
  lineInput.focus();
});

setOnline(false, "connecting…");
