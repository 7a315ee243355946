// Encodes texts with the format's reference implementation (npm `tokenizers`)
// for the conformance tests. Usage: node reference_tokenizer.js MODULES_DIR REQUEST OUT
// REQUEST: [{"file": path} or {"json": text}, "texts": [...]}]
// OUT: per fixture {"error": text} or {"results": [{"special": enc, "plain": enc}]}
'use strict';
const fs = require('fs');
const path = require('path');
const [modules, requestPath, outPath] = process.argv.slice(2);
const { Tokenizer } = require(path.join(modules, 'tokenizers'));

function pick(e) {
  return {
    ids: e.getIds(),
    tokens: e.getTokens(),
    type_ids: e.getTypeIds(),
    attention_mask: e.getAttentionMask(),
    special_tokens_mask: e.getSpecialTokensMask(),
  };
}

async function main() {
  const request = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
  const out = [];
  for (const fixture of request) {
    let tokenizer;
    try {
      tokenizer = fixture.file ? Tokenizer.fromFile(fixture.file) : Tokenizer.fromString(fixture.json);
    } catch (err) {
      out.push({ error: String(err) });
      continue;
    }
    const results = [];
    for (const text of fixture.texts) {
      try {
        const special = await tokenizer.encode(text, null, { addSpecialTokens: true });
        const plain = await tokenizer.encode(text, null, { addSpecialTokens: false });
        results.push({ special: pick(special), plain: pick(plain) });
      } catch (err) {
        results.push({ error: String(err) });
      }
    }
    out.push({ results });
  }
  fs.writeFileSync(outPath, JSON.stringify(out));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
