-- Four constant string keys, each set and read once a round: the sum of the four reads.
local function keys4(n)
  local t = {}
  local acc = 0
  local i = 1
  while i <= n do
    t["owner"] = i
    t["state"] = i
    t["version"] = i
    t["name"] = i
    acc = acc + t["owner"] + t["state"] + t["version"] + t["name"]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(keys4, 200000)
