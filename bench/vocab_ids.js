// node vocab_ids.js PACKAGE < ["text", ...]: the token ids that the tokenizer package's
// own JavaScript gives each text, no special tokens added, as a JSON list of lists.
const { fromPreTrained } = require(process.argv[2]);
const tokenizer = fromPreTrained();
const texts = JSON.parse(require("fs").readFileSync(0, "utf8"));
console.log(JSON.stringify(texts.map((text) => tokenizer.encode(text, { add_special_tokens: false }))));
