// The two documents of the device, fetched and shown as they come: the
// hardware information as one table per element kind (each value carries
// data-field "ELEMENT.ATTRIBUTE"), the environment options as a tree.

async function fetchXml(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) {
    throw new Error(`${path}: HTTP ${response.status} ${response.statusText}`);
  }
  const text = await response.text();
  const document = new DOMParser().parseFromString(text, "application/xml");
  const failure = document.getElementsByTagName("parsererror")[0];
  if (failure || !document.documentElement) {
    throw new Error(`${path}: not an XML document${failure ? `: ${failure.textContent.trim().split("\n")[0]}` : ""}`);
  }
  return document;
}

function make(tag, text, attributes = {}) {
  const element = document.createElement(tag);
  if (text !== undefined) element.textContent = text;
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  return element;
}

// An element with attributes only: a list of name and value. An element
// with children: a table of the children's attributes, one row per child;
// children of a child (an input's debounce steps) nest in its last cell.
function section(element) {
  const box = make("section", undefined, { "data-element": element.tagName });
  box.append(make("h3", element.tagName));
  if (element.attributes.length > 0) {
    const list = make("dl");
    for (const attribute of element.attributes) {
      list.append(make("dt", attribute.name),
                  make("dd", attribute.value, { "data-field": `${element.tagName}.${attribute.name}` }));
    }
    box.append(list);
  }
  const children = Array.from(element.children);
  if (children.length > 0) {
    box.append(childTable(children));
  } else if (element.attributes.length === 0) {
    box.append(make("p", "none", { class: "empty" }));
  }
  return box;
}

function childTable(children) {
  const names = [];
  for (const child of children) {
    for (const attribute of child.attributes) {
      if (!names.includes(attribute.name)) names.push(attribute.name);
    }
  }
  const nested = children.some((child) => child.children.length > 0);
  const table = make("table");
  const head = make("tr");
  head.append(make("th", ""), ...names.map((name) => make("th", name)));
  if (nested) head.append(make("th", ""));
  table.append(head);
  for (const child of children) {
    const row = make("tr", undefined, { "data-row": child.tagName });
    row.append(make("td", child.tagName));
    for (const name of names) {
      row.append(make("td", child.getAttribute(name) ?? "", { "data-attr": name }));
    }
    if (nested) {
      const cell = make("td");
      if (child.children.length > 0) cell.append(childTable(Array.from(child.children)));
      row.append(cell);
    }
    table.append(row);
  }
  return table;
}

// The environment options as nested lists: each element's name, its
// attributes and its text.
function tree(element) {
  const item = make("li", undefined, { "data-element": element.tagName });
  item.append(make("span", element.tagName, { class: "tag" }));
  for (const attribute of element.attributes) {
    item.append(" ", make("span", `${attribute.name}="${attribute.value}"`, { class: "attr" }));
  }
  const children = Array.from(element.children);
  if (children.length === 0 && element.textContent.trim() !== "") {
    item.append(" ", make("span", element.textContent.trim(), { class: "text" }));
  }
  if (children.length > 0) {
    const list = make("ul");
    for (const child of children) list.append(tree(child));
    item.append(list);
  }
  return item;
}

async function show(path, target, error, render) {
  target.dataset.state = "loading";
  try {
    const document = await fetchXml(path);
    target.replaceChildren(...render(document.documentElement));
    target.dataset.state = "loaded";
    error.textContent = "";
  } catch (failure) {
    target.replaceChildren();
    target.dataset.state = "error";
    error.textContent = failure.message;
  }
}

export function showDeviceInformation() {
  return Promise.all([
    show("/templates/HardwareInfo.xml", document.getElementById("hardware-info"),
         document.getElementById("hardware-info-error"),
         (root) => Array.from(root.children).map(section)),
    show("/defaults/Environment.xml", document.getElementById("environment"),
         document.getElementById("environment-error"),
         (root) => [make("ul", undefined, { class: "tree" })].map((list) => { list.append(tree(root)); return list; })),
  ]);
}
