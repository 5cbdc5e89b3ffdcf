// xterm.js 6 writes part of its CSS while it runs (the colour classes, the cursor, the scroll
// bar) into <style> elements it makes itself. The relay's Content-Security-Policy allows no
// inline style, so the browser would refuse those. Instead, the page hands that text to the
// document as constructed style sheets, which the policy allows: document.createElement("style")
// makes a <vellicor-style> element, which holds the text like a <style> element, adds its sheet
// while it is in the page and takes it away with it. Nothing else on the page makes <style>.
//
// Its DOM renderer also writes style attributes for cells in 24-bit colour and for selected
// cells. setAttribute("style", text) is done as style.cssText = text, the same declarations
// through the CSS object model, which the policy allows. The page itself writes no style
// attribute.

class ConstructedStyle extends HTMLElement {
  #sheet = new CSSStyleSheet();

  connectedCallback() {
    if (!document.adoptedStyleSheets.includes(this.#sheet)) {
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, this.#sheet];
    }
  }

  disconnectedCallback() {
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== this.#sheet);
  }

  get textContent() {
    return super.textContent;
  }

  set textContent(text) {
    super.textContent = text;
    this.#sheet.replaceSync(text ?? '');
  }
}

export function installConstructedStyles() {
  if (customElements.get('vellicor-style')) return;
  customElements.define('vellicor-style', ConstructedStyle);
  const create = document.createElement.bind(document);
  document.createElement = (name, options) =>
    String(name).toLowerCase() === 'style' ? create('vellicor-style') : create(name, options);
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function setAttributeOrStyle(name, value) {
    if (this instanceof HTMLElement && String(name).toLowerCase() === 'style') {
      this.style.cssText = String(value);
      return;
    }
    setAttribute.call(this, name, value);
  };
}
