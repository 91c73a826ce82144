// Validates an OpenAPI document with @readme/openapi-parser (OpenAPI 3.1).
//   node validate.mjs FILE   -> exit 0 and "valid 3.1.x" when valid; 1 with the errors otherwise
import { validate, compileErrors } from '@readme/openapi-parser';
import { readFileSync } from 'node:fs';

const doc = JSON.parse(readFileSync(process.argv[2], 'utf8'));
if (typeof doc.openapi !== 'string' || !doc.openapi.startsWith('3.1.')) {
  console.error(`not an OpenAPI 3.1 document: openapi = ${JSON.stringify(doc.openapi)}`);
  process.exit(1);
}
const result = await validate(doc);
if (!result.valid) {
  console.error(compileErrors(result));
  process.exit(1);
}
console.log(`valid ${doc.openapi}`);
