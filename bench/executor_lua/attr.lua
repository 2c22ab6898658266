-- An attribute table of string values: each round stores a constant and one of two local strings
-- (by the round's parity), under a constant key and a key held in a local; then compares one
-- value and adds another's length.
local function attr(n)
  local t = {}
  local a, b, k = "working", "released", "state"
  local acc = 0
  local i = 1
  while i <= n do
    t["owner"] = "alice"
    if i & 1 ~= 0 then t[k] = a else t[k] = b end
    if t["state"] == "released" then acc = acc + 1 end
    acc = acc + #t["owner"]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(attr, 500000)
