// document.cookie for the documents of the embedded asset store. The web
// engine keeps cookies only for web addresses; for these documents the
// host's web-process extension keeps them (cookie_jar.cpp has the rules).
// The extension evaluates this function in the page's main world of every
// store document, before the document's own scripts, and calls it with the
// jar's two native functions: read(path) gives what document.cookie reads,
// write(path, text) sets one cookie. They stay in this closure.
(function (read, write) {
  'use strict';
  const location = window.location;
  const toText = String;
  Object.defineProperty(document, 'cookie', {
    get() { return read(location.pathname); },
    set(text) { write(location.pathname, toText(text)); },
    enumerable: true,
    configurable: true,
  });
})
