-- The attribute table of attrl.lua with the table reached through another local (the Tavrin twin
-- reaches it on the stack), the keys held in locals, a value stored from a local or a constant
-- (every third round the local), read back, compared with the local, and a value's length added.
local function attrs(n)
  local t = {}
  local k1, k2, v = "owner", "state", "released"
  local acc = 0
  local i = 1
  while i <= n do
    local s = t
    s[k1] = "alice"
    if i % 3 == 0 then s[k2] = v else s[k2] = "working" end
    if s[k2] == v then acc = acc + 1 end
    acc = acc + #s[k1]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(attrs, 500000)
